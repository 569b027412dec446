#!/usr/bin/env python3
"""Writes a zip archive with one entry, Kelvo-Linux/lib/libkelvo.so, and then
changes one byte of it, so that every size stays intact.

    make_damaged_zip.py OUT KIND WHERE

KIND: stored; deflated (level 0: the data lies in stored blocks inside the
deflate stream, so any byte of it can change and the stream still inflates);
packed (level 9 text: the change breaks the deflate stream); link (a symbolic
link whose target text is stored).
WHERE: start, middle or end of the entry's data; directory (the CRC-32 in the
central directory instead); none (left intact)."""
import struct
import sys
import zipfile

out, kind, where = sys.argv[1:4]

if kind == "link":
    data = b"libkelvo.so.1.2.3-and-some-more"
elif kind == "packed":
    data = "".join("Kelvo library line %d\n" % i for i in range(20000)).encode()
else:
    data = bytes((i * 7 + i // 251) % 256 for i in range(200000))

info = zipfile.ZipInfo("Kelvo-Linux/lib/libkelvo.so", date_time=(2001, 2, 3, 4, 5, 6))
info.create_system = 3
info.external_attr = (0o120777 if kind == "link" else 0o100644) << 16
method = zipfile.ZIP_DEFLATED if kind in ("deflated", "packed") else zipfile.ZIP_STORED

with zipfile.ZipFile(out, "w") as archive:
    archive.writestr(info, data, compress_type=method, compresslevel=0 if kind == "deflated" else 9)

raw = bytearray(open(out, "rb").read())
size = struct.unpack_from("<I", raw, 18)[0]
name_length, extra_length = struct.unpack_from("<HH", raw, 26)
start = 30 + name_length + extra_length
# Past the first stored block's 5-byte header, and before the empty last
# block that may end a deflate stream.
places = {"start": start + 6, "middle": start + size // 2, "end": start + size - 8,
          "directory": raw.rfind(b"PK\x01\x02") + 16}

if where != "none":
    raw[places[where]] ^= 0x55

open(out, "wb").write(bytes(raw))
