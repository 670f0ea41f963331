"""Puts scripts/ on the import path of every test pytest runs here: the tests
share harness.py with the scripts, and scripts/ is a folder of commands, not a
package. (The files CTest runs as plain unittest programs do it themselves.)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
