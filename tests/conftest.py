import os
import sys

# Let test modules import the shared helpers module that sits beside them.
sys.path.insert(0, os.path.dirname(__file__))
