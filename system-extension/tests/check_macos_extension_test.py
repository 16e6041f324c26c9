#!/usr/bin/env python3
"""Runs scripts/check-macos-extension on a good bundle from the macOS cross
build and on copies of it with one fault planted each (and one with several),
and compares its exit status and standard error with what it must report.

    check_macos_extension_test.py CHECKER BUNDLE

Faults in the Mach-O files are planted by rewriting single fields in place
(the minimum macOS, the CPU type, the install name, the code signature's
load command and its CodeDirectory identifier), so the files stay readable
by the tools the checker uses. Prints one line per case; exits 1 if any
case does not give exactly what is expected.
"""
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

ID = "io.velmora.qorvi.system"
LC_ID_DYLIB = 0x0D
LC_CODE_SIGNATURE = 0x1D
LC_DYLIB_CODE_SIGN_DRS = 0x2B
LC_BUILD_VERSION = 0x32
LC_RPATH = 0x8000001C
RPATH = "@executable_path/../Frameworks"
CPU_TYPE_X86_64 = 0x01000007
CPU_SUBTYPE_X86_64_ALL = 3


def load_command(data, wanted):
    """Offset of the first load command numbered wanted."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, offset)
        if cmd == wanted:
            return offset
        offset += size
    raise ValueError(f"no load command {wanted:#x}")


def patch(path, change):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    with open(path, "wb") as f:
        f.write(data)


def set_minos(data, version):
    major, minor = (int(p) for p in version.split("."))
    struct.pack_into("<I", data, load_command(data, LC_BUILD_VERSION) + 12, major << 16 | minor << 8)


def set_cpu(data, cputype, subtype):
    struct.pack_into("<2I", data, 4, cputype, subtype)


def replace_install_name(data, old, new):
    assert len(old) == len(new)
    at = load_command(data, LC_ID_DYLIB)
    name = at + struct.unpack_from("<I", data, at + 8)[0]
    found = data.index(old.encode(), name, data.index(b"\0", name))
    data[found:found + len(new)] = new.encode()


def drop_signature(data):
    # The same layout under another number: the file keeps its shape, and
    # no LC_CODE_SIGNATURE is left.
    struct.pack_into("<I", data, load_command(data, LC_CODE_SIGNATURE), LC_DYLIB_CODE_SIGN_DRS)


def rename_signature(data, new):
    at = load_command(data, LC_CODE_SIGNATURE)
    dataoff = struct.unpack_from("<I", data, at + 8)[0]
    blob_at = dataoff + struct.unpack_from(">I", data, dataoff + 16)[0]  # first index entry's offset
    ident = blob_at + struct.unpack_from(">I", data, blob_at + 20)[0]
    end = data.index(b"\0", ident)
    assert end - ident == len(new)
    data[ident:end] = new.encode()


def add_rpath(data, path):
    """Appends an LC_RPATH for path after the last load command, in the
    header's padding before the first section's contents."""
    ncmds, sizeofcmds = struct.unpack_from("<2I", data, 16)
    end = 32 + sizeofcmds
    name = path.encode() + b"\0"
    size = (12 + len(name) + 7) // 8 * 8
    if data[end:end + size] != bytes(size):
        raise ValueError("no room for another load command")
    struct.pack_into("<3I", data, end, LC_RPATH, size, 12)
    data[end + 12:end + 12 + len(name)] = name
    struct.pack_into("<2I", data, 16, ncmds + 1, sizeofcmds + size)


def replace_rpath(data, old, new):
    assert len(old) == len(new)
    at = load_command(data, LC_RPATH)
    found = data.index(old.encode(), at)
    data[found:found + len(new)] = new.encode()


def edit_plist(bundle, change):
    path = os.path.join(bundle, "Contents/Info.plist")
    with open(path, "rb") as f:
        info = plistlib.load(f)
    change(info)
    with open(path, "wb") as f:
        plistlib.dump(info, f)


def executable(b):
    return os.path.join(b, "Contents/MacOS", ID)


def framework(b):
    return os.path.join(b, "Contents/Frameworks/Library.framework")


def library(b):
    return os.path.join(framework(b), "Versions/A/Library")


def case_list():
    """(name, plant(bundle), expected lines(bundle)); no lines: it passes."""

    def plist_line(b, text):
        return f"check-macos-extension: {b}/Contents/Info.plist: {text}"

    def exe_line(b, text):
        return f"check-macos-extension: {executable(b)}: {text}"

    def lib_line(b, text):
        return f"check-macos-extension: {library(b)}: {text}"

    def without(*keys):
        return lambda info: [info.pop(k) for k in keys]

    def relink(b):
        os.remove(os.path.join(framework(b), "Versions/Current"))
        os.symlink("B", os.path.join(framework(b), "Versions/Current"))
        os.remove(os.path.join(framework(b), "Library"))

    def several(b):
        edit_plist(b, without("NSSystemExtensionUsageDescription"))
        patch(executable(b), drop_signature)
        shutil.rmtree(os.path.join(b, "Contents/Frameworks"))

    return [
        ("good bundle", lambda b: None, lambda b: []),
        ("no usage description",
         lambda b: edit_plist(b, without("NSSystemExtensionUsageDescription")),
         lambda b: [plist_line(b, "NSSystemExtensionUsageDescription is None, not a non-empty text")]),
        ("versions missing and malformed",
         lambda b: edit_plist(b, lambda i: (i.pop("CFBundleVersion"), i.update(CFBundleShortVersionString="1.0 beta"))),
         lambda b: [plist_line(b, "CFBundleShortVersionString is '1.0 beta', not one to three dot-separated numbers"),
                    plist_line(b, "CFBundleVersion is None, not one to three dot-separated numbers")]),
        ("name, format version and region",
         lambda b: edit_plist(b, lambda i: (i.pop("CFBundleName"), i.pop("CFBundleDevelopmentRegion"),
                                            i.update(CFBundleInfoDictionaryVersion="5.0"))),
         lambda b: [plist_line(b, "CFBundleInfoDictionaryVersion is '5.0', not '6.0'"),
                    plist_line(b, "CFBundleName is None, not a non-empty text"),
                    plist_line(b, "CFBundleDevelopmentRegion is None, not a non-empty text")]),
        ("a second run-path entry, which never resolves",
         lambda b: patch(executable(b), lambda d: add_rpath(d, "@executable_path/../../../../Frameworks")),
         lambda b: [exe_line(b, f'run-path entries are "{RPATH}, @executable_path/../../../../Frameworks", '
                                f"not exactly {RPATH}, the one that finds the bundle's framework")]),
        ("another run-path entry in its place",
         lambda b: patch(executable(b), lambda d: replace_rpath(d, RPATH, "@executable_path/../Frameworkz")),
         lambda b: [exe_line(b, 'run-path entries are "@executable_path/../Frameworkz", '
                                f"not exactly {RPATH}, the one that finds the bundle's framework")]),
        ("executable without a signature",
         lambda b: patch(executable(b), drop_signature),
         lambda b: [exe_line(b, "has no LC_CODE_SIGNATURE")]),
        ("executable signed under another identifier",
         lambda b: patch(executable(b), lambda d: rename_signature(d, "io.velmora.qorvi.zystem")),
         lambda b: [exe_line(b, f'its CodeDirectory names "io.velmora.qorvi.zystem", not {ID}')]),
        ("no framework",
         lambda b: shutil.rmtree(os.path.join(b, "Contents/Frameworks")),
         lambda b: [f"check-macos-extension: {b}: no Contents/Frameworks/Library.framework/Versions/A/Library"]),
        ("framework links",
         relink,
         lambda b: [lib_line(b, "Versions/Current is not a link to A"),
                    lib_line(b, "Library.framework/Library is not a link to Versions/Current/Library")]),
        ("framework install name",
         lambda b: patch(library(b), lambda d: replace_install_name(d, "Versions/A/", "Versions/B/")),
         lambda b: [lib_line(b, 'install name is "@rpath/Library.framework/Versions/B/Library", '
                                "not @rpath/Library.framework/Versions/A/Library")]),
        ("framework for macOS 12",
         lambda b: patch(library(b), lambda d: set_minos(d, "12.0")),
         lambda b: [lib_line(b, 'minimum macOS is "12.0", not 13.0')]),
        ("framework for x86_64",
         lambda b: patch(library(b), lambda d: set_cpu(d, CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL)),
         lambda b: [lib_line(b, 'architectures are "x86_64", not arm64 alone')]),
        ("framework without a signature",
         lambda b: patch(library(b), drop_signature),
         lambda b: [lib_line(b, "has no LC_CODE_SIGNATURE")]),
        ("several faults, each reported",
         several,
         lambda b: [plist_line(b, "NSSystemExtensionUsageDescription is None, not a non-empty text"),
                    exe_line(b, "has no LC_CODE_SIGNATURE"),
                    f"check-macos-extension: {b}: no Contents/Frameworks/Library.framework/Versions/A/Library"]),
    ]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_macos_extension_test.py CHECKER BUNDLE")
    checker, good = sys.argv[1], sys.argv[2]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="check-macos-extension-") as folder:
        for number, (name, plant, expected_lines) in enumerate(case_list()):
            bundle = os.path.join(folder, str(number), ID + ".systemextension")
            shutil.copytree(good, bundle, symlinks=True)
            plant(bundle)
            lines = expected_lines(bundle)
            want_status = 1 if lines else 0
            want_errors = "".join(line + "\n" for line in lines) or \
                f"check-macos-extension: {bundle}: every check passed\n"
            got = subprocess.run([checker, bundle], capture_output=True, text=True)
            if got.returncode == want_status and got.stderr == want_errors:
                print(f"check-macos-extension test: {name}: as expected")
                continue
            failures += 1
            print(f"check-macos-extension test: {name}: FAILED\n"
                  f"  wanted status {want_status} and:\n{want_errors}"
                  f"  got status {got.returncode} and:\n{got.stderr}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
