"""The rich-text layer in the real engine: the serialiser on a real editable
element, the renderer, the emoticon faces, message links and the composer."""

import json

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from desktop_rig import read_png
from test_session import CHATS, QUIET, SETTINGS, host, session, toasts, with_chat

RUN = {"bold": False, "italic": False, "underline": False}


def png_size(path):
    """The width and height a PNG file's header gives."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return [int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")]


def drawn_shares(shot, view_width, boxes, background=(255, 255, 255)):
    """For each box (x, y, width, height in CSS pixels) of a page
    `view_width` CSS pixels wide, the share of its pixels in the page's own
    screenshot `shot` that differ from the background colour: what the
    engine drew there."""
    width, height, _colour, rows = read_png(shot)
    assert rows is not None, "the screenshot is no 8-bit RGB or RGBA picture"
    size = len(rows[0]) // width
    ratio = width / view_width
    shares = []
    for x, y, w, h in boxes:
        left, top = round(x * ratio), round(y * ratio)
        right, bottom = min(width, round((x + w) * ratio)), min(height, round((y + h) * ratio))
        drawn = total = 0
        for row in rows[top:bottom]:
            for i in range(left * size, right * size, size):
                total += 1
                if any(abs(row[i + k] - background[k]) > 24 for k in range(3)):
                    drawn += 1
        shares.append(drawn / total if total else 0)
    return shares


def run(start, end, **style):
    return {"start": start, "end": end, **RUN, **style}


# Editor contents are test fixtures put in with innerHTML; the page itself
# never parses markup.
SERIALISER_CASES = [
    ("blanks and breaks", "  <br>&nbsp;<div> </div><br>", "", None),
    ("bold word", "<b>hi</b> there", "hi there", [run(0, 2, bold=True)]),
    ("adjacent bold", "<b>ab</b><strong>cd</strong>", "abcd", [run(0, 4, bold=True)]),
    ("leading blanks", "<u>  </u> &nbsp;<i>go</i> <b> </b>", "go", [run(0, 2, italic=True)]),
    ("bold emoji", "<b>\U0001F600</b>a", "\U0001F600a", [run(0, 1, bold=True)]),
    ("br and div", "one<br>two<div>three</div><div>four</div><div></div>five",
     "one\ntwothree\nfour\nfive", None),
    ("font face and steps", '<font face="Verdana" size="1">a</font><font size="6">b</font><font size="7">c</font>',
     "abc", [run(0, 1, fontFamily="Verdana", fontSize=10), run(1, 2, fontSize=24)]),
    ("inline styles", '<span style="font-family: &quot;Comic Sans MS&quot;; font-size: 18px">a</span>'
     '<span style="font-weight: 600">b</span><span style="font-style: italic; text-decoration: underline">c</span>',
     "abc", [run(0, 1, fontFamily="Comic Sans MS", fontSize=18), run(1, 2, bold=True),
             run(2, 3, italic=True, underline=True)]),
    ("links", '<a href="https://e.test/x">go</a> <a href="javascript:alert(1)">no</a>', "go no",
     [run(0, 2, link="https://e.test/x")]),
    ("innermost decides", '<font face="Georgia"><font face="Arial">a</font></font>', "a",
     [run(0, 1, fontFamily="Arial")]),
]


@pytest.mark.parametrize("html, body, runs", [c[1:] for c in SERIALISER_CASES], ids=[c[0] for c in SERIALISER_CASES])
def test_serialiser_on_an_editable_element(page, html, body, runs):
    page.load("")
    out = page.run("""
        const rt = await mod('richtext');
        const ed = document.createElement('div'); ed.contentEditable = 'true';
        document.body.append(ed); ed.innerHTML = arguments[0];
        const r = rt.serializeRichEditor(ed);
        return {r, has: rt.editorHasText(ed), keys: r.format ? r.format.runs.map((x) => Object.keys(x)) : null};
    """, html)
    assert out["r"]["body"] == body
    assert out["has"] is (body != "")
    assert out["r"]["format"] == (None if runs is None else {"v": 1, "runs": runs})
    if runs:
        order = ["start", "end", "bold", "italic", "underline", "fontFamily", "fontSize", "link"]
        for keys in out["keys"]:
            assert keys == [k for k in order if k in keys]


RENDER = """
    const rt = await mod('richtext');
    const row = document.createElement('div'); row.className = 'probe-row';
    document.body.append(row);
    rt.renderMessageBody(row, arguments[0], arguments[1]);
    const tags = new Set();
    for (const el of row.querySelectorAll('*')) {
      if (!el.closest('.classic-emoticon') || el.matches('.classic-emoticon')) tags.add(el.tagName.toLowerCase());
    }
    const faces = Array.from(row.querySelectorAll('.classic-emoticon'), (f) => f.title);
    const text = Array.from(row.childNodes, function flat(n) {
      if (n.nodeType === 3) return n.data;
      if (n.matches('.classic-emoticon')) return '[' + n.title + ']';
      if (n.tagName === 'BR') return '\\n';
      return Array.from(n.childNodes, flat).join('');
    }).join('');
    const spans = Array.from(row.querySelectorAll('span:not(.classic-emoticon)'), (s) => s.getAttribute('style'));
    const links = Array.from(row.querySelectorAll('a'), (a) => [a.className, a.getAttribute('href'), a.title]);
    row.remove();
    return {tags: Array.from(tags).sort(), faces, text, spans, links};
"""


@pytest.mark.parametrize("body", ["<img src=x onerror=alert(1)>", "&amp;", "<b>x</b>"])
def test_bodies_are_drawn_as_their_literal_text(page, body):
    page.load("")
    out = page.run(RENDER, body, {"v": 1, "runs": [run(0, 3, bold=True)]})
    assert out["text"] == body
    assert set(out["tags"]) <= {"span", "a", "br"}
    assert page.js("return document.querySelectorAll('img:not([src*=tarncat]), b').length") == 0
    assert page.errors() == []


RENDER_CASES = [
    ("overlap", "hello world", [run(0, 5, bold=True), run(3, 8, italic=True)],
     "hello world", ["font-weight: 700;", "font-style: italic;"], []),
    ("before the cursor", "abcdef", [run(2, 4, underline=True), run(0, 3, bold=True)],
     "abcdef", ["text-decoration: underline;"], []),
    ("beyond the text", "abc", [run(1, 99, fontSize=24)], "abc", ["font-size: 24px;"], []),
    ("runs not an array", "x :) y", "nope", "x [Smile :)] y", [], []),
    ("unknown font with bold", "ab", [run(0, 2, bold=True, fontFamily="Papyrus", fontSize=13)], "ab",
     ["font-weight: 700;"], []),
    ("refused link", "click", [run(0, 5, link="javascript:alert(1)")], "click", [], []),
    ("link", "see it", [run(4, 6, link="https://e.test/a", bold=True)], "see it", ["font-weight: 700;"],
     [["msg-link", "https://e.test/a", "https://e.test/a"]]),
    ("faces and breaks", "a:)\nO:) 8) T_T", None, "a:)\n[Angel O:)] [Geek 8)] [Tears T_T]", [], []),
    ("code split by a run", "x:)", [run(2, 3, bold=True)], "x:)", ["font-weight: 700;"], []),
    ("face after a letter in another run", "x:)", [run(1, 3, bold=True)], "x[Smile :)]", ["font-weight: 700;"], []),
]


@pytest.mark.parametrize("text, runs, drawn, spans, links", [c[1:] for c in RENDER_CASES],
                         ids=[c[0] for c in RENDER_CASES])
def test_renderer(page, text, runs, drawn, spans, links):
    page.load("")
    fmt = None if runs is None else {"v": 1, "runs": runs}
    out = page.run(RENDER, text, fmt)
    assert out["text"] == drawn
    assert out["spans"] == spans
    assert out["links"] == links


def test_a_link_click_asks_the_host_and_never_navigates(page):
    # A message with a link in an open conversation; everything muted, as
    # the host's settings say.
    message = {"id": 1, "senderUsername": "cy", "createdAt": "2026-01-15T09:30:00Z", "isSelf": False,
               "body": "open https://e.test/page now",
               "format": {"v": 1, "runs": [run(5, 23, link="https://e.test/page")]}}
    page.load("", clock=True, rules=host(**{
        "desktop_api:messages": {"value": {"messages": [message]}}, "desktop_open_external": {"value": None},
        "desktop_api:session": {"value": session(settings={**SETTINGS, **QUIET})}}))
    with_chat(page)
    opened = lambda: [c["args"] for c in page.calls() if c["command"] == "desktop_open_external"]  # noqa: E731
    before = page.js("return location.href")
    page.driver.find_element(By.CSS_SELECTOR, ".chat-window .msg-link").click()
    page.wait("return __pageHarness.calls.some((c) => c.command === 'desktop_open_external')", "the open call")
    assert opened() == [{"url": "https://e.test/page"}]
    assert page.js("return location.href") == before
    page.js("__pageHarness.rules.desktop_open_external = {error: 'Could not open the link: no handler'};")
    page.driver.find_element(By.CSS_SELECTOR, ".chat-window .msg-link").click()
    page.wait("return document.querySelectorAll('.toast').length === 1", "the notice")
    assert toasts(page) == ["Could not open the link: no handler"]
    assert page.js("return location.href") == before


# ---- faces ----

# Points each face's paths must pass within 0.3 units of: [face, [[x, y], ...]].
NAMED_POINTS = {
    "smile": [(7, 14.5), (17, 14.5), (12, 16.75)],
    "nervous": [(7, 15.5), (17, 15.5), (8, 13.7), (16, 17.2)],
    "unsure": [(7, 16), (12, 15.2), (17, 14.6)],
    "sad": [(7.2, 18), (16.8, 18), (12, 15.6)],
    "tongue": [(7, 14.5), (17, 14.5), (12, 20)],
    "grin": [(6.5, 14), (17.5, 14), (12, 17), (12, 15.5), (8, 14.6), (16, 14.6)],
    "cry": [(7.5, 18), (16.5, 18), (12, 15.6), (16, 10), (16.5, 16.5)],
    "wink": [(7.5, 9), (10.5, 9)],
    "tears": [(8.5, 10.5), (8.5, 15.5), (15.5, 10.5), (15.5, 15.5)],
    "dead": [(7, 7), (10, 11), (17, 7), (14, 11), (8, 17), (16, 17)],
    "laugh": [(7, 8), (11, 8), (13, 8), (17, 8), (6.5, 13.5), (17.5, 13.5), (12, 17), (9, 17.2), (15, 17.2)],
    "cool": [(5.8, 8), (10.8, 8), (10, 11), (7, 11), (18.2, 8), (14, 11), (10.8, 8.8), (13.2, 8.8), (12, 16.5)],
    "angel": [(7, 15), (17, 15)],
    "geek": [(7.5, 15), (16.5, 15), (12, 16.5)],
}
FACE_NAMES = ["smile", "surprised", "nervous", "unsure", "sad", "tongue", "grin", "cry", "wink", "yawn", "tears",
              "dead", "laugh", "cool", "angel", "geek"]

FACE_PROBE = """
    const rt = await mod('richtext');
    const box = document.createElement('div'); document.body.append(box);
    box.innerHTML = rt.classicEmoticonSvg(arguments[0]);
    const svg = box.querySelector('svg');
    const disc = svg.querySelector('circle');
    const paths = Array.from(svg.querySelectorAll('path'));
    const samples = [];
    for (const p of paths) {
      const n = p.getTotalLength();
      for (let i = 0; i <= 400; i++) { const q = p.getPointAtLength(n * i / 400); samples.push([q.x, q.y]); }
    }
    const reached = arguments[1].map(([x, y]) => Math.min(...samples.map(([a, b]) => Math.hypot(a - x, b - y))));
    const out = {viewBox: svg.getAttribute('viewBox'), hidden: svg.getAttribute('aria-hidden'),
                 disc: [disc.getAttribute('cx'), disc.getAttribute('cy'), disc.getAttribute('r'),
                        disc.getAttribute('fill'), disc.getAttribute('stroke'), disc.getAttribute('stroke-width')],
                 highlight: [paths[0].getAttribute('d'), paths[0].getAttribute('stroke'), paths[0].getAttribute('opacity')],
                 reached, markup: box.innerHTML,
                 last: svg.lastElementChild.outerHTML};
    box.remove();
    return out;
"""


@pytest.mark.parametrize("face", FACE_NAMES)
def test_face_geometry(page, face):
    page.load("")
    out = page.run(FACE_PROBE, face, NAMED_POINTS.get(face, []))
    assert out["viewBox"] == "0 0 24 24" and out["hidden"] == "true"
    assert out["disc"] == ["12", "12", "10", "#ffef24", "#111", "1.25"]
    assert out["highlight"] == ["M5.2 5.2 Q12 1.8 18.8 5.2", "#fff58a", "0.7"]
    assert all(d <= 0.3 for d in out["reached"]), list(zip(NAMED_POINTS.get(face, []), out["reached"]))
    if face == "angel":
        assert 'stroke="#6bb8ff"' in out["last"] and 'rx="6"' in out["last"]
    if face in ("surprised", "yawn"):
        rx, ry = {"surprised": ("2.3", "3"), "yawn": ("3.1", "2.5")}[face]
        assert f'<ellipse cx="12" cy="16" rx="{rx}" ry="{ry}" fill="#111">' in out["markup"]


# Each face's own marks beyond the base disc and highlight: (fill, stroke,
# stroke width) of every shape, in drawing order.
EYE = ("#111", None, None)
FACE_STYLES = {
    "smile": [EYE, EYE, ("none", "#111", "1.45")],
    "surprised": [EYE, EYE, ("#111", None, None)],
    "nervous": [EYE, EYE, ("none", "#111", "1")],
    "unsure": [EYE, EYE, ("none", "#111", "1.35")],
    "sad": [EYE, EYE, ("none", "#111", "1.45")],
    "tongue": [EYE, EYE, ("#111", None, None), ("#e76478", "#111", "0.7")],
    "grin": [EYE, EYE, ("#111", None, None), ("none", "#fff", "1.8")],
    "cry": [EYE, EYE, ("none", "#111", "1.35"), ("#64b8ff", "#2273aa", "0.55")],
    "wink": [("none", "#111", "1.3"), EYE, ("none", "#111", "1.45")],
    "yawn": [EYE, EYE, ("#111", None, None)],
    "tears": [EYE, EYE, ("none", "#111", "1.35"), ("#64b8ff", None, None), ("#64b8ff", None, None)],
    "dead": [("none", "#111", "1.3"), ("none", "#111", "1.4")],
    "laugh": [("none", "#111", "1.3"), ("#111", None, None), ("none", "#e76478", "1.5")],
    "cool": [("#111", None, None), ("none", "#111", "1.2"), ("none", "#111", "1.4")],
    "angel": [EYE, EYE, ("none", "#111", "1.4"), ("none", "#6bb8ff", "1.4")],
    "geek": [("none", "#111", "1"), ("none", "#111", "1"), EYE, EYE, ("none", "#111", "1.4")],
}


@pytest.mark.parametrize("face", FACE_NAMES)
def test_face_colours_and_widths(page, face):
    page.load("")
    shapes = page.run("""
        const rt = await mod('richtext');
        const box = document.createElement('div'); box.innerHTML = rt.classicEmoticonSvg(arguments[0]);
        return Array.from(box.querySelectorAll('svg > *'), (e) =>
          [e.getAttribute('fill'), e.getAttribute('stroke'), e.getAttribute('stroke-width')]).slice(2);
    """, face)
    assert [tuple(s) for s in shapes] == FACE_STYLES[face]


def test_an_unknown_face_draws_the_smile(page):
    page.load("")
    assert page.run("const rt = await mod('richtext');"
                    "return [rt.classicEmoticonSvg('nope') === rt.classicEmoticonSvg('smile'),"
                    " rt.classicEmoticonSvg('toString') === rt.classicEmoticonSvg('smile')];") == [True, True]


def test_screenshot_faces_at_96px(page):
    page.load("", viewport=(820, 460))
    page.run("""
        const rt = await mod('richtext');
        const sheet = document.createElement('div');
        sheet.style.cssText = 'position:fixed;inset:0;z-index:500;background:#fff;display:grid;'
          + 'grid-template-columns:repeat(8,96px);gap:4px;padding:8px;align-content:start';
        for (const row of rt.EMOTICONS) {
          const cell = document.createElement('div');
          cell.style.cssText = 'display:flex;flex-direction:column;align-items:center;font:11px Tahoma';
          const face = rt.makeClassicEmoticon(row);
          face.style.cssText = 'width:96px;height:96px';
          const label = document.createElement('span'); label.textContent = row.label + ' ' + row.code;
          cell.append(face, label); sheet.append(cell);
        }
        sheet.id = 'faceSheet';
        document.body.append(sheet);
    """)
    shot = page.screenshot("faces-4x.png")
    assert png_size(shot) == page.run("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];")
    count, view_width, faces = page.run("""
        const rt = await mod('richtext');
        const faces = [];
        for (const face of document.querySelectorAll('#faceSheet .classic-emoticon')) {
          const b = face.getBoundingClientRect();
          faces.push([b.x, b.y, b.width, b.height, b.right <= innerWidth && b.bottom <= innerHeight]);
        }
        return [rt.EMOTICONS.length, innerWidth, faces];
    """)
    # Every face in its 96-pixel box, inside the picture, and drawn there on
    # the sheet's white: the round face covers most of its box.
    assert len(faces) == count == 16
    for _x, _y, width, height, inside in faces:
        assert (width, height, inside) == (96, 96, True)
    shares = drawn_shares(shot, view_width, [face[:4] for face in faces])
    assert all(share > 0.5 for share in shares), shares


def test_screenshot_message_rich(page):
    page.load("", viewport=(520, 200))
    page.run("""
        const rt = await mod('richtext');
        const row = document.createElement('div');
        row.style.cssText = 'position:fixed;inset:0;z-index:500;background:#fff;padding:12px;font:11px Tahoma';
        document.body.append(row);
        const text = 'Bold, italic and underlined :) in Georgia 18\\nA link to the docs ;) and B) XD T_T O:)';
        const r = (start, end, s) => Object.assign({start, end, bold: false, italic: false, underline: false}, s);
        rt.renderMessageBody(row, text, {v: 1, runs: [r(0, 4, {bold: true}), r(6, 12, {italic: true}),
          r(17, 27, {underline: true}), r(34, 44, {fontFamily: 'Georgia', fontSize: 18}),
          r(47, 63, {link: 'https://e.test/docs'})]});
        row.id = 'richRow';
    """)
    shot = page.screenshot("message-rich.png")
    assert png_size(shot) == page.run("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];")
    drawn = page.run("""
        const row = document.getElementById('richRow');
        const box = (e) => { const b = e.getBoundingClientRect(); return [b.width, b.height]; };
        const faces = [];
        for (const face of row.querySelectorAll('.emoticon-inline')) {
          const b = face.getBoundingClientRect();
          faces.push([b.x, b.y, b.width, b.height, face.title]);
        }
        const bold = [...row.querySelectorAll('*')].find((e) => e.textContent === 'Bold');
        return {row: box(row), text: row.textContent, faces, width: innerWidth,
                bold: bold ? getComputedStyle(bold).fontWeight : null,
                georgia: [...row.querySelectorAll('span')].some((e) => getComputedStyle(e).fontFamily.includes('Georgia')
                                                               && getComputedStyle(e).fontSize === '18px'),
                link: row.querySelector('a') ? box(row.querySelector('a')) : null};
    """)
    # The two lines drawn, the six faces each in a square box of the line's
    # height and drawn there on the row's white, the bold, the Georgia 18
    # and the link with a box of their own.
    assert drawn["row"][0] > 0 and drawn["row"][1] > 0
    assert drawn["text"].startswith("Bold, italic and underlined ")
    assert [face[4].split(" ")[-1] for face in drawn["faces"]] == [":)", ";)", "B)", "XD", "T_T", "O:)"]
    for _x, _y, width, height, _title in drawn["faces"]:
        assert width == height and 8 <= width <= 32
    shares = drawn_shares(shot, drawn["width"], [face[:4] for face in drawn["faces"]])
    assert all(share > 0.4 for share in shares), shares
    assert drawn["bold"] in ("700", "bold")
    assert drawn["georgia"]
    assert drawn["link"] and drawn["link"][0] > 0 and drawn["link"][1] > 0


# ---- composer ----

EDITOR = "document.querySelector('.chat-window .compose-editor')"
SENDS = {"desktop_api:send": {"value": None}, "desktop_api:typing": {"value": None}}


def composer(page, viewport=(520, 360), **rules):
    """A conversation opened in the plain page as a user does; answers its
    editor."""
    page.load("", viewport=viewport, clock=True, rules=host(**CHATS, **SENDS, **rules))
    with_chat(page)
    return page.driver.find_element(By.CSS_SELECTOR, ".chat-window .compose-editor")


def sent(page):
    """The text and format of each message sent."""
    return [{k: c["args"]["body"][k] for k in ("body", "format")} for c in page.calls() if c.get("action") == "send"]


def send(page, editor):
    editor.send_keys(Keys.ENTER)
    page.wait("return __pageHarness.calls.some((c) => c.action === 'send')", "the send")


def test_composer_markup(page):
    composer(page)
    assert page.js("""
        const t = document.querySelector('.chat-window .compose-toolbar');
        return [t.getAttribute('aria-label'), Array.from(t.children, (c) => c.className),
                t.querySelector('.format-font').value, t.querySelector('.format-size').value,
                Array.from(t.querySelector('.format-font').options, (o) => o.value).length,
                document.querySelector('.chat-window .compose-input-wrap').lastElementChild.className,
                document.querySelectorAll('.chat-window .emoticon-choice').length,
                document.querySelector('.chat-window .emoticon-choice').title,
                document.querySelector('.chat-window .compose-editor').dataset.placeholder,
                document.querySelector('.chat-window .emoticon-toggle .toolbar-smiley') !== null]
    """) == ["Message formatting",
             ["format-font", "format-size", "format-separator", "format-btn format-bold", "format-btn format-italic",
              "format-btn format-underline", "format-btn format-link", "format-spacer",
              "format-btn emoticon-toggle"],
             "Arial", "12", 8, "emoticon-palette", 16, "Smile :)", "Type a message...", True]


def test_typing_bold_enter_and_shift_enter(page):
    editor = composer(page)
    editor.click()
    editor.send_keys("Hi ")
    page.driver.find_element(By.CSS_SELECTOR, ".chat-window .format-bold").click()
    editor.send_keys("there")
    page.driver.find_element(By.CSS_SELECTOR, ".chat-window .format-bold").click()
    editor.send_keys(" you")
    ActionChains(page.driver).key_down(Keys.SHIFT).send_keys(Keys.ENTER).key_up(Keys.SHIFT).perform()
    editor.send_keys("next")
    page.screenshot("composer.png")
    send(page, editor)
    assert sent(page) == [{"body": "Hi there you\nnext", "format": {"v": 1, "runs": [run(3, 8, bold=True)]}}]


def test_paste_takes_plain_text_only(page):
    editor = composer(page)
    editor.click()
    page.js("""
        const dt = new DataTransfer();
        dt.setData('text/plain', 'one\\r\\ntwo\\rthree'); dt.setData('text/html', '<b>styled</b>');
        const e = new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true});
        %s.dispatchEvent(e);
    """ % EDITOR)
    # The last BR only holds the line open after the text.
    assert page.js(f"return {EDITOR}.innerHTML") in ("one<br>two<br>three", "one<br>two<br>three<br>")
    assert page.js("const e = new DragEvent('drop', {bubbles: true, cancelable: true});"
                   f"{EDITOR}.dispatchEvent(e); return e.defaultPrevented") is True
    send(page, editor)
    assert sent(page) == [{"body": "one\ntwo\nthree", "format": None}]


def test_a_paste_of_100_kb_lands_at_once_and_the_editor_scrolls(page):
    editor = composer(page, viewport=(520, 600))
    editor.click()
    paste = """
        const text = Array.from({length: arguments[0]}, (_, i) => `line ${i} :) `.padEnd(59, 'x')).join('\\n');
        const dt = new DataTransfer(); dt.setData('text/plain', text);
        const t0 = performance.now();
        %s.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
        return performance.now() - t0;
    """ % EDITOR
    # 8 KB first: a cost that grows with the square of the text shows there
    # in seconds, where 100 KB would hold the page for minutes.
    took = page.js(paste, 140)
    assert took < 500, f"a paste of 8 KB took {took:.0f} ms of the page's time"
    page.js(f"{EDITOR}.replaceChildren()")
    editor.send_keys("B) ")
    took = page.js(paste, 1707)
    assert took < 2000, f"a paste of 100 KB took {took:.0f} ms of the page's time"
    shown = page.js(f"const e = {EDITOR}; return [e.getBoundingClientRect().height, e.scrollHeight > e.clientHeight,"
                    " e.scrollHeight - e.scrollTop - e.clientHeight < 12, e.querySelectorAll('br').length]")
    assert shown == [140, True, True, 1706], "the editor is 140 px tall, scrolls and shows the paste's end"
    page.screenshot("composer-100kb-paste.png")
    send(page, editor)
    body = sent(page)[0]["body"]
    lines = body.split("\n")
    assert (len(body), len(lines), lines[0], lines[-1]) == (
        102422, 1707, "B) line 0 :) xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
        "line 1706 :) xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")


def test_link_dialog(page):
    # everything muted, as the host's settings say
    editor = composer(page, **{"desktop_api:session": {"value": session(settings={**SETTINGS, **QUIET})}})
    link = page.driver.find_element(By.CSS_SELECTOR, ".chat-window .format-link")
    link.click()
    assert toasts(page) == ["Select some message text first, then click link."]
    page.js("document.getElementById('toastArea').replaceChildren()")
    editor.click()
    editor.send_keys("read this")
    page.js(f"const ed = {EDITOR}; const r = document.createRange();"
            "r.setStart(ed.firstChild, 5); r.setEnd(ed.firstChild, 9);"
            "getSelection().removeAllRanges(); getSelection().addRange(r); ed.dispatchEvent(new Event('mouseup'));")
    page.js("window.__asked = []; window.prompt = (q, d) => { window.__asked.push([q, d]); return 'javascript:alert(1)'; };")
    link.click()
    assert toasts(page) == ["Only http, https, and mailto links are allowed."]
    assert page.js("return window.__asked") == [["Link URL (http, https, or mailto):", "https://"]]
    page.js("window.prompt = () => '  https://e.test/doc  ';")
    link.click()
    send(page, editor)
    assert sent(page) == [{"body": "read this", "format": {"v": 1, "runs": [run(5, 9, link="https://e.test/doc")]}}]


def test_emoticon_palette(page):
    composer(page, viewport=(900, 520))
    # a second conversation, in front of the first; the first one's palette open
    page.js("Array.from(document.querySelectorAll('#buddyList .buddy'))"
            ".find((r) => r.querySelector('.buddy-name').textContent === 'Dee').click()")
    page.wait("return document.querySelectorAll('.chat-window').length === 2", "the second conversation")
    front = page.driver.find_elements(By.CSS_SELECTOR, ".chat-window")[1]
    editor = front.find_element(By.CSS_SELECTOR, ".compose-editor")
    toggle = front.find_element(By.CSS_SELECTOR, ".emoticon-toggle")
    palettes = "return Array.from(document.querySelectorAll('.chat-window .emoticon-palette'), (p) => p.hidden)"
    page.js("document.querySelector('.chat-window .emoticon-toggle').click()")
    assert page.js(palettes) == [False, True]
    editor.click()
    editor.send_keys("hey ")
    toggle.click()
    # Opening one palette hides every other conversation's.
    assert page.js(palettes) == [True, False]
    page.screenshot("emoticon-palette.png")
    front.find_elements(By.CSS_SELECTOR, ".emoticon-choice")[6].click()
    assert page.js(palettes) == [True, True]
    assert editor.text == "hey :D"
    # A click elsewhere closes an open palette.
    toggle.click()
    assert page.js(palettes) == [True, False]
    page.js("document.body.click()")
    assert page.js(palettes) == [True, True]


@pytest.mark.parametrize("query", ["", "?desktop=chat&kind=dm&id=2"])
@pytest.mark.parametrize("viewport", [(420, 340), (340, 280)])
def test_a_long_text_scrolls_inside_the_editor(page, query, viewport):
    # 100 KB in the editor: it stays at most 140 px tall and scrolls, the
    # composer stays whole inside the window, and the transcript keeps room.
    page.load(query, viewport=viewport, clock=True, rules=host(**CHATS, **SENDS))
    if not query:
        with_chat(page)
    else:
        page.wait(f"return {EDITOR} !== null", "the editor")
    page.js(f"const e = {EDITOR}; e.focus(); e.textContent = ('x'.repeat(79) + '\\n').repeat(1280);"
            "e.dispatchEvent(new InputEvent('input', {bubbles: true}));")
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    drawn = page.js(f"""
        const e = {EDITOR}, w = e.closest('.chat-window'), box = (x) => x.getBoundingClientRect();
        return {{editor: box(e).height, text: e.scrollHeight, shown: e.clientHeight,
                 compose: box(w.querySelector('.compose')).bottom, window: box(w).bottom,
                 transcript: box(w.querySelector('.transcript')).height}};""")
    page.screenshot(f"composer-100kb-{'desktop-' if query else ''}{viewport[0]}x{viewport[1]}.png")
    assert drawn["editor"] <= 140 and drawn["text"] > drawn["shown"], drawn
    assert drawn["compose"] <= drawn["window"] + 0.5, drawn
    assert drawn["transcript"] >= 40, drawn
