# Prints the path of the shared library of the Python that runs this script, and nothing else
# (no line break: the caller takes the output as it is).
import os
import sys
import sysconfig


def candidates():
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    names = []
    for key in ("INSTSONAME", "LDLIBRARY"):
        name = sysconfig.get_config_var(key)
        if name and name not in names:
            names.append(name)
    version = "%d.%d" % sys.version_info[:2]
    for abi in (sys.abiflags, ""):
        for suffix in (".so", ".so.1", ".so.1.0"):
            name = "libpython" + version + abi + suffix
            if name not in names:
                names.append(name)
    folders = [libdir, os.path.join(libdir, multiarch), os.path.join(sys.base_prefix, "lib")]
    for folder in folders:
        for name in names:
            yield os.path.join(folder, name)


def main():
    for path in candidates():
        if path.endswith((".so", ".dylib")) or ".so." in path:
            if os.path.isfile(path):
                sys.stdout.write(path)
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
