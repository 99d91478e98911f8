#!/usr/bin/python3
"""Writes a KeePassXC database of N entries shaped like bench/make_vault's,
with Argon2id at Tarnu's cost (t=3, 64 MiB, p=4), for the comparison row.

Usage: make_kdbx.py PATH N PASSWORD     (run by /usr/bin/python3: pykeepass)

keepassxc-cli imports the entries from a KeePass XML file into a scratch
database quickly; pykeepass writes an empty KDBX 4 file whose header holds the
derivation's parameters (keepassxc-cli only takes a target time); then
keepassxc-cli merges the scratch database into it, keeping its header.
"""
import base64
import os
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import escape

from pykeepass import create_database

ARGON2ID = uuid.UUID("9e298b19-56db-4773-b23d-fc3ec6f0a1e6").bytes


def field(key, value, protected=False):
    attr = ' ProtectInMemory="True"' if protected else ""
    return f"<String><Key>{key}</Key><Value{attr}>{escape(value)}</Value></String>"


def write_xml(path, n):
    with open(path, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?><KeePassFile><Meta>'
                  "<Generator>bench</Generator></Meta><Root><Group>"
                  f"<UUID>{base64.b64encode(uuid.uuid4().bytes).decode()}</UUID><Name>Root</Name>")
        for i in range(n):
            service = f"service-{i}.example.com"
            out.write(f"<Entry><UUID>{base64.b64encode(uuid.uuid4().bytes).decode()}</UUID>")
            out.write(field("Title", service))
            out.write(field("UserName", f"user{i}@example.com"))
            out.write(field("Password", base64.b64encode(os.urandom(15)).decode(), True))
            out.write(field("URL", f"https://{service}/login"))
            out.write(field("Notes", f"Account number {i * 7919}."))
            out.write("<Tags>work;bench</Tags></Entry>")
        out.write("</Group></Root></KeePassFile>")


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, n, password = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with tempfile.TemporaryDirectory() as work:
        xml = os.path.join(work, "entries.xml")
        scratch = os.path.join(work, "scratch.kdbx")
        write_xml(xml, n)
        typed = f"{password}\n{password}\n"
        subprocess.run(["keepassxc-cli", "import", "-q", "-p", "-t", "100", xml, scratch],
                       input=typed, text=True, check=True, stdout=subprocess.DEVNULL)
        kp = create_database(path, password=password)
        kdf = kp.kdbx.header.value.dynamic_header.kdf_parameters.data.dict
        kdf["$UUID"].value = ARGON2ID
        kdf["I"].value = 3
        kdf["M"].value = 64 << 20
        kdf["P"].value = 4
        # The header is written from these values, and the key derived with
        # them, only once the parsed copies of both are gone.
        del kp.kdbx.header["data"]
        kp.kdbx.body.transformed_key = None
        kp.save()
        subprocess.run(["keepassxc-cli", "merge", "-q", "-s", path, scratch],
                       input=password + "\n", text=True, check=True, stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
