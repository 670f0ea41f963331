"""What each frame draws, call by call, against the reference generator's
triangles (rt_reference)."""

from harness import boot, processes
from common import draws  # tests/, where tests/conftest.py is


def test_first_frame_starts_with_the_known_triangles(fake):
    run = fake({"SHIM_CLOSE_AFTER": "0"})
    assert run.result.exited_with(0), run.result
    assert len(run.passes) == 1
    assert [call.text for call in draws(run.passes[0])[:6]] == [
        "SetRenderDrawColor 0 0 0 255", "RenderClear",
        "SetRenderDrawColor 162 151 163 255", "RenderDrawLines 4 115,81 255,74 236,297 115,81",
        "SetRenderDrawColor 82 107 121 255", "RenderDrawLines 4 498,251 483,326 124,194 498,251",
    ]


def reference_frames(reference, count):
    """Frames 1..count as the reference generator makes them: per frame, its
    triangles as (r, g, b, ((x, y) * 3))."""
    made = processes.run([reference, "triangles", str(count)])
    assert made.returncode == 0, made.stderr
    frames = [[] for _ in range(count)]
    for line in boot.lines(made.stdout):
        frame, r, g, b, *corners = (int(word) for word in line.split())
        frames[frame - 1].append((r, g, b, tuple(zip(corners[0::2], corners[1::2]))))
    return frames


def in_range(colour, strip):
    """A triangle's values as drawn: channels below 255, opaque, a closed
    four-point strip inside the window."""
    rgba, points = colour.numbers(), strip.numbers()
    if colour.name != "SetRenderDrawColor" or strip.name != "RenderDrawLines" or len(rgba) != 4 or \
            len(points) != 9:
        return False
    return all(0 <= v < 255 for v in rgba[:3]) and rgba[3] == 255 and all(0 <= v < 512 for v in points[1:]) and \
        points[0] == 4 and points[1:3] == points[7:9]


def frame_problem(one_pass, number, want):
    """What is wrong with one pass's frame against the reference's frame of
    the same number, or None."""
    if one_pass[-1].text != f"RenderPresent {number}":
        return f"ends with {one_pass[-1].text}"
    drawn = draws(one_pass)
    if len(drawn) != 2 + 2 * len(want):
        return f"{len(drawn)} draw calls"
    if [call.text for call in drawn[:2]] != ["SetRenderDrawColor 0 0 0 255", "RenderClear"]:
        return f"does not start on a black clear: {drawn[0].text}"
    for i, (r, g, b, corners) in enumerate(want):
        colour, strip = drawn[2 + 2 * i], drawn[3 + 2 * i]
        if not in_range(colour, strip):
            return f"triangle {i} out of range: {colour.text} / {strip.text}"
        want_colour = f"SetRenderDrawColor {r} {g} {b} 255"
        want_strip = "RenderDrawLines 4 " + " ".join(f"{x},{y}" for x, y in (*corners, corners[0]))
        if (colour.text, strip.text) != (want_colour, want_strip):
            return f"triangle {i} is\n  {colour.text}\n  {strip.text}\nnot the reference's\n  {want_colour}\n  " \
                   f"{want_strip}"
    return None


# Whole frames: the exact calls, the value ranges, and the generator running
# on from one frame into the next, as the reference draws them.
def test_frames_each_draws_the_next_thousand_triangles_of_the_sequence(fake, reference):
    frames = 5
    run = fake({"SHIM_CLOSE_AFTER": str(frames - 1)})
    assert run.result.exited_with(0), run.result
    assert len(run.passes) == frames
    for number, want in enumerate(reference_frames(reference, frames), 1):
        assert len(want) == 1000
        problem = frame_problem(run.passes[number - 1], number, want)
        assert problem is None, f"frame {number}: {problem}"
