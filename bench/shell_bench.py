"""Shared pieces of the window benchmarks: the client's memory and CPU time
from /proc, and pictures of the X screen."""
import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "app", "tests", "e2e"))

import tuq_e2e as t  # noqa: E402
from tuq_e2e import comm, descendants  # noqa: E402,F401

HZ = os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    """(RSS, PSS, USS, private dirty) in KiB. USS is every page no other process maps, which
    includes library code that only this process has touched (it depends on what else runs);
    the private dirty pages are the ones the process wrote itself."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    dirty = fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0), fields.get("Pss", 0), fields.get("Private_Clean", 0) + dirty, dirty


def cpu_ticks(pid):
    """utime + stime of a process in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class Screen:
    """The X screen's pixels (32-bit ZPixmap: B, G, R, unused per pixel)."""

    def __init__(self):
        x = t.xlib()
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = x.XDefaultRootWindow(self.display)
        self.width = x.XDisplayWidth(self.display, 0)
        self.height = x.XDisplayHeight(self.display, 0)

    def grab(self):
        image = self.x.XGetImage(self.display, self.root, 0, 0, self.width, self.height, 0xFFFFFFFF, 2)
        try:
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        finally:
            image.contents.destroy_image(ctypes.cast(image, ctypes.c_void_p))

    @staticmethod
    def count(pixels, rgb):
        """How many pixels have that colour."""
        r, g, b = rgb
        return pixels.count(bytes((b, g, r, 0)))

