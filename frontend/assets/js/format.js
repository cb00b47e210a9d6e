// Small formatting helpers shared by the page's modules: a value as text,
// an error as its message, a buddy's display name and the short date of
// lists and messages. No DOM access here.

// A text as it is; nothing (undefined, null) as ""; anything else as its
// text form.
export const text = (value) => (typeof value === "string" ? value : value === undefined || value === null ? "" : String(value));

// What a failure says: its message, else the failure itself as text.
export const errorText = (error) => error?.message ?? String(error);

// A buddy's name wherever it shows: the alias without its surrounding white
// space when that is not empty, else the user name, else "Buddy".
export function buddyDisplayName(user) {
  const alias = text(user?.alias).trim();
  if (alias) return alias;
  return text(user?.username) || "Buddy";
}

// An empty value gives ""; a value that is not a date comes back unchanged;
// a date shows as abbreviated month, day, hour and two-digit minute in the
// user's locale (`locale` and `options` are for tests that need a fixed one).
export function formatDate(value, locale = undefined, options = {}) {
  if (value === undefined || value === null || value === "") return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  try {
    return date.toLocaleString(locale, {
      month: "short",
      day: "numeric",
      hour: "numeric",
      minute: "2-digit",
      ...options,
    });
  } catch {
    return value;
  }
}
