#!/usr/bin/env python3
"""Writes the seed documents of fuzz_document_text into corpus/document_text: small DOCX files
(a ZIP holding word/document.xml) and PDF files with one text object per page, built here so the
seeds are reproducible and come from nowhere else."""

import io
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "document_text")

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')


def document_xml(paragraphs):
    runs = "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % p
                   for p in paragraphs)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, runs))


def docx(xml, compression=zipfile.ZIP_DEFLATED):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", compression) as archive:
        for name, text in (("[Content_Types].xml", CONTENT_TYPES), ("word/document.xml", xml)):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            archive.writestr(info, text)
    return data.getvalue()


def literal(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def pdf(pages):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (
                   " ".join("%d 0 R" % (4 + 2 * i) for i in range(len(pages))), len(pages)),
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i, text in enumerate(pages):
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                       "<< /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
        stream = "BT /F1 12 Tf 72 720 Td 14 TL\n" + "".join(
            "(%s) Tj T*\n" % literal(line) for line in text.split("\n")) + "ET\n" if text else \
            "0.5 g 72 72 468 648 re f\n"
        objects.append("<< /Length %d >>\nstream\n%sendstream" % (len(stream), stream))
    out = "%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += "".join("%010d 00000 n \n" % offset for offset in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out.encode("latin-1")


SEEDS = {
    "letter.docx": docx(document_xml(["First paragraph", "Second &amp; last paragraph"])),
    "stored.docx": docx(document_xml(["Stored, not deflated"]), zipfile.ZIP_STORED),
    "nested_runs.docx": docx('<w:document xmlns:w="%s"><w:body><w:p><w:r><w:t>one<w:x>two'
                             '</w:x></w:t></w:r></w:p><w:t><![CDATA[three]]></w:t>'
                             '</w:body></w:document>' % W),
    "one_page.pdf": pdf(["Hello from page one"]),
    "three_pages.pdf": pdf(["First page", "", "Third (page) \\ end"]),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as out:
            out.write(data)
