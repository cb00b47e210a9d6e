// Texts that end in an ellipsis show the whole text in their tooltip. The
// tooltip is set when the pointer comes over such a text and only while the
// text is cut, so a text that fits keeps the tooltip it was given (or none).

const OWN_TIP = "fitOwnTip";

function cutBox(start) {
  for (let node = start; node && node.nodeType === 1; node = node.parentElement) {
    if (node.classList?.contains("app-window") || node === document.body) return null;
    if (getComputedStyle(node).textOverflow === "ellipsis") return node;
  }
  return null;
}

// The tooltip `box` should carry now: the whole text while it is cut, with
// any tooltip of its own on a line below; its own tooltip otherwise.
export function fitTooltip(wholeText, ownTip, isCut) {
  if (!isCut) return ownTip;
  const whole = String(wholeText ?? "").trim();
  return ownTip && ownTip !== whole ? `${whole}\n${ownTip}` : whole;
}

export function updateFitTitle(box) {
  if (!box) return;
  if (!(OWN_TIP in box.dataset)) box.dataset[OWN_TIP] = box.getAttribute("title") ?? "";
  const own = box.dataset[OWN_TIP];
  const cut = box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1;
  const title = fitTooltip(box.textContent, own, cut);
  if (title) box.title = title;
  else box.removeAttribute("title");
}

export function bindFitTitles(doc) {
  doc.addEventListener("mouseover", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    updateFitTitle(cutBox(target));
  }, { passive: true });
}
