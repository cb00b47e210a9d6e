// Module hooks for the store run (store-guard.mjs): every import of the
// page's store module (a file named state.js) is answered with the guarded
// view of it, store-view.mjs, which alone imports the store itself.
const VIEW = new URL("./store-view.mjs", import.meta.url).href;

export async function resolve(specifier, context, next) {
  const found = await next(specifier, context);
  if (!found.url.endsWith("/state.js") || (context.parentURL ?? "").startsWith(VIEW)) return found;
  return { ...found, url: `${VIEW}?store=${encodeURIComponent(found.url)}`, shortCircuit: true };
}
