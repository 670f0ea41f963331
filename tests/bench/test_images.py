"""Frame 1 as the bench reads it back and compares it with the reference
(benchlib/running.py, harness/files.py)."""

import os
import tempfile
import unittest

import bench_common  # noqa: F401  (puts scripts/ on the path)
from harness import boot, files  # scripts/, which bench_common puts on the path
import benchlib
from benchlib import outputs, running


class Images(unittest.TestCase):
    def test_frames_compare_pixel_by_pixel(self):
        np = benchlib.numpy()
        black, red, blue = [0, 0, 0], [0x90, 0x30, 0x60], [0, 0, 0xFF]
        shot = np.array([[black, red], [blue, black]], dtype=np.uint8)
        reference = np.array([[black, red], [black, black]], dtype=np.uint8)
        equal, pixels, diff = running.compare_frames(shot, reference)
        self.assertEqual((equal, pixels), (3, 4))
        self.assertEqual(diff.tolist(), [[black, [0x30, 0x10, 0x20]], [[255, 0, 0], black]])
        with self.assertRaisesRegex(boot.Failure, "1x4"):
            running.compare_frames(shot.reshape(4, 1, 3), reference)

    def test_frame_1_is_the_top_left_of_a_larger_window(self):
        def ppm(w, h):
            return f"P6\n{w} {h}\n255\n".encode() + bytes(i % 256 for i in range(w * h * 3))
        for (w, h), error in [((2, 2), None), ((3, 4), None), ((1, 2), "1x2, not 2x2 to 4096x4096"),
                              ((4097, 2), "4097x2, not 2x2 to 4096x4096")]:
            with self.subTest(size=(w, h)):
                if error:
                    with self.assertRaisesRegex(boot.Failure, f"frame 1 does not read back: {error}$"):
                        running.read_frame(ppm(w, h), (2, 2, 3))
                    continue
                pixels = [list(range(i, i + 3)) for i in range(0, w * h * 3, 3)]
                rows = [pixels[y * w:y * w + 2] for y in range(2)]
                self.assertEqual(running.read_frame(ppm(w, h), (2, 2, 3)).tolist(), rows)

    def test_the_shim_s_ppm_in_png_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            ppm = os.path.join(tmp, "f.ppm")
            with open(ppm, "wb") as f:
                f.write(b"P6\n# made by hand\n2 1\n255\n" + b"\x01\x02\x03\x04\x05\x06")
            picture = files.read_image(ppm)
            self.assertEqual(picture.tolist(), [[[1, 2, 3], [4, 5, 6]]])
            png = os.path.join(tmp, "f.png")
            outputs.write_atomic(png, files.png_bytes(picture))
            self.assertEqual(files.read_image(png).tolist(), picture.tolist())
            self.assertEqual(files.png_bytes(picture), files.png_bytes(picture.copy()))


if __name__ == "__main__":
    unittest.main()
