#!/usr/bin/env python3
"""Checks a viewer HTML page with Python's html.parser and prints what it shows.

usage: html_check.py PAGE

The page must be well formed: only the tags the viewer writes, every opened tag closed in order,
no text outside the tags' content model that would need escaping (raw '<', '>', '&', quotes or
control bytes in text), and entities only of the five the viewer writes. Output, one item a line:
  title<TAB>text
  heading<TAB>text            (the title div)
  row<TAB>N<TAB>text          (each line of the <pre>, entities decoded)
  span<TAB>N<TAB>class<TAB>text  (each span of row N in order; class "-" when it has none)
Exits with 1 after "error: ..." when the page is not well formed.
"""
import html.parser
import sys

ALLOWED = {"html", "head", "title", "style", "body", "div", "pre", "span", "br"}
ENTITIES = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "#39": "'"}


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.stack = []
        self.errors = []
        self.title = ""
        self.heading = ""
        self.rows = [""]
        self.spans = [[]]
        self.span_class = None

    def where(self):
        return self.stack[-1][0] if self.stack else ""

    def handle_starttag(self, tag, attrs):
        if tag not in ALLOWED:
            self.errors.append("unexpected tag <%s>" % tag)
        if tag == "br":
            if self.where() != "pre":
                self.errors.append("<br/> outside <pre>")
            self.rows.append("")
            self.spans.append([])
            return
        if tag == "span":
            if self.where() != "pre":
                self.errors.append("<span> outside <pre>")
            cls = dict(attrs).get("class")
            self.span_class = cls if cls else "-"
            self.spans[-1].append([self.span_class, ""])
        self.stack.append((tag, dict(attrs).get("class")))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag != "br":
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1][0] != tag:
            self.errors.append("</%s> does not close the open tag %r" % (tag, self.stack[-1][0] if self.stack else None))
            return
        self.stack.pop()

    def text(self, s):
        tag, cls = self.stack[-1] if self.stack else ("", None)
        if tag == "title":
            self.title += s
        elif tag == "div" and cls == "tviewtitle":
            self.heading += s
        elif tag == "span":
            self.rows[-1] += s
            self.spans[-1][-1][1] += s
        elif tag == "style":
            pass
        elif s.strip():
            self.errors.append("text %r outside the page's elements" % s)

    def handle_data(self, data):
        tag = self.stack[-1][0] if self.stack else ""
        if tag != "style":
            for ch in data:
                if ch in "<>&\"'" or not (" " <= ch <= "~"):
                    self.errors.append("unescaped %r in text" % ch)
        self.text(data)

    def handle_entityref(self, name):
        if name not in ENTITIES:
            self.errors.append("unknown entity &%s;" % name)
        self.text(ENTITIES.get(name, ""))

    def handle_charref(self, name):
        self.handle_entityref("#" + name)


def main():
    with open(sys.argv[1], encoding="latin-1") as f:
        page = f.read()
    p = Page()
    p.feed(page)
    p.close()
    if p.stack:
        p.errors.append("unclosed tags at the end: %r" % [t for t, _ in p.stack])
    if p.errors:
        print("error: " + "; ".join(p.errors[:10]))
        return 1
    print("title\t" + p.title)
    print("heading\t" + p.heading)
    for i, row in enumerate(p.rows):
        print("row\t%d\t%s" % (i, row))
    for i, spans in enumerate(p.spans):
        for cls, text in spans:
            print("span\t%d\t%s\t%s" % (i, cls, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
