"""The made pictures as the page shows them: the mascot at 1x and 4x, the
icons, and the mascot in a title bar and in the brand circle."""

from desktop_rig import set_viewport


def test_assets_sheet(page):
    page.driver.get("about:blank")
    set_viewport(page.driver, 1200, 900)
    page.driver.get(page.server.url("__harness/pages/assets-sheet.html"))
    page.wait("return document.readyState === 'complete'"
              " && Array.from(document.images).every((i) => i.complete)", "the pictures")
    assert page.js("return Array.from(document.images, (i) => i.naturalWidth > 0)") == [True] * 11
    # Large pictures decode after they load; the shot waits for every one.
    page.run("await Promise.all(Array.from(document.images, (i) => i.decode()));"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    # The title-bar circle is 21 px and the brand circle 58 px, both round
    # and filled by the mascot.
    assert page.js("const i = document.querySelector('.titlebar-logo').getBoundingClientRect();"
                   "return [i.width, i.height]") == [21, 21]
    assert page.js("const i = document.querySelector('.brand-logo-wrap').getBoundingClientRect();"
                   "return [i.width, i.height]") == [58, 58]
    page.screenshot("assets-sheet.png")
