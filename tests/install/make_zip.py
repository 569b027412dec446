#!/usr/bin/env python3
"""Writes a zip archive entry by entry, for archives the usual tools won't make.

    make_zip.py OUT KIND=NAME[=DATA] ...

KIND: file (Unix mode 0644), exec (0755), dos (made on a system with no Unix
mode), link (a symbolic link to DATA), dir (a folder, NAME ends in "/")."""
import sys
import zipfile

MODES = {"file": 0o100644, "exec": 0o100755, "link": 0o120777, "dir": 0o040755}

with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for entry in sys.argv[2:]:
        kind, name, data = (entry.split("=", 2) + [""])[:3]
        info = zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6))
        if kind == "dos":
            info.create_system = 0
            info.external_attr = 0
        else:
            info.create_system = 3
            info.external_attr = MODES[kind] << 16
        archive.writestr(info, data)
