"""The window as the X server sees it: its title, place and size, and what
it shows."""

import pytest

from harness import runs, x11

# Fast frames: SDL's software renderer instead of OpenGL on llvmpipe.
SOFTWARE = {"SDL_RENDER_DRIVER": "software", "SDL_RENDER_LINE_METHOD": "2"}


def test_x11_window_has_its_title_position_and_size(program, xvfb):
    display = xvfb().display
    run = runs.ProgramRun(program, display=display, settings=SOFTWARE)
    window, _ = x11.drawn_window(run.proc, display, timeout=30)
    geometry = x11.window_geometry(window, display)
    assert geometry is not None, f"xwininfo could not measure window {window}"
    assert geometry == {"title": "demo window", "x": 100, "y": 100, "width": 512, "height": 512, "viewable": True}


# A frame is black with outlines in random colours whose channels stay below
# 255, so no pixel is ever white or saturated.
@pytest.mark.parametrize("renderer", ["software", "opengl"])
def test_x11_screenshot_shows_coloured_outlines_on_black(program, xvfb, renderer):
    display = xvfb().display
    run = runs.ProgramRun(program, display=display, settings={"SDL_RENDER_DRIVER": renderer})
    window, _ = x11.drawn_window(run.proc, display, timeout=60)
    picture = x11.grab(window, display)
    assert picture is not None, f"import could not photograph window {window}"
    assert picture.shape == (512, 512, 3)
    # 1000 random outlines cover most of the field, leaving a black share of
    # a few tens of percent.
    black_share = (picture == 0).all(axis=2).mean()
    assert 0.03 < black_share < 0.60
    assert not (picture == 255).any(), "a saturated channel"
