#!/usr/bin/python3
"""The application's window pages as assistive technology reads them over AT-SPI: what a user
sees of them, hidden panels left out, without any hook in the application.

Usage: page.py [--window TITLE [--nth N]] COMMAND
  text           the page's texts in document order, one a line
  button NAME    the screen position "X Y" of the middle of the page's button NAME
  at TEXT        the screen position "X Y" of the middle of the first text that reads TEXT
  box NAME       the screen box "X Y WIDTH HEIGHT" of the element whose accessible name is NAME
The window is the one titled TITLE (default: the main window, "Quorin Rededez"), the Nth of that
title counting from 1 (default 1). Exits 1 with a message when the window or the element is not
there."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

APPLICATION = "tamlo-connect"
WINDOW = "Quorin Rededez"


def find(node, wanted):
    """The first node below `node` (itself included) for which wanted(node) holds, depth first."""
    if wanted(node):
        return node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None and (found := find(child, wanted)) is not None:
            return found
    return None


def document(title, nth):
    """The page of the Nth window titled `title` of the application."""
    desktop = Atspi.get_desktop(0)
    seen = 0
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != APPLICATION:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is None or frame.get_name() != title:
                continue
            seen += 1
            if seen == nth:
                page = find(frame, lambda node: node.get_role() == Atspi.Role.DOCUMENT_WEB)
                if page is not None:
                    return page
    sys.exit("no page in window %d titled %r of %s on the accessibility bus" % (nth, title, APPLICATION))


# Where a text holds an element of its own (an image, a canvas), which is read as a child.
EMBEDDED = "\ufffc"


def own_texts(node):
    """The runs of text a node shows itself, around the elements embedded in it."""
    if "Text" not in node.get_interfaces():
        return []
    runs = Atspi.Text.get_text(node, 0, -1).split(EMBEDDED)
    return [run.strip() for run in runs if run.strip()]


def texts(node, out):
    """The texts below `node` in document order."""
    out.extend(own_texts(node))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            texts(child, out)
    return out


def middle(node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return "%d %d" % (box.x + box.width // 2, box.y + box.height // 2)


def main(argv):
    Atspi.set_timeout(2000, 5000)
    title, nth = WINDOW, 1
    while argv[:1] in (["--window"], ["--nth"]):
        if len(argv) < 2:
            sys.exit(__doc__)
        if argv[0] == "--window":
            title = argv[1]
        else:
            nth = int(argv[1])
        argv = argv[2:]
    if argv == ["text"]:
        for line in texts(document(title, nth), []):
            print(line)
    elif len(argv) == 2 and argv[0] == "button":
        button = find(document(title, nth),
                      lambda node: node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == argv[1])
        if button is None:
            sys.exit("no button %r on the page" % argv[1])
        print(middle(button))
    elif len(argv) == 2 and argv[0] == "at":
        text = find(document(title, nth), lambda node: argv[1] in own_texts(node))
        if text is None:
            sys.exit("no text %r on the page" % argv[1])
        print(middle(text))
    elif len(argv) == 2 and argv[0] == "box":
        element = find(document(title, nth), lambda node: node.get_name() == argv[1])
        if element is None:
            sys.exit("no element named %r on the page" % argv[1])
        box = element.get_extents(Atspi.CoordType.SCREEN)
        print(box.x, box.y, box.width, box.height)
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
