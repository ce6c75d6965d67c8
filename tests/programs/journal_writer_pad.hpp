// The filler text of the journal writer's document n: its length and letters
// follow from n, so that a reader can tell a whole document from a torn one.
#pragma once

#include <QString>

inline QString journalWriterPad(int n) {
    const int length = 1000 + (n * 7919) % 60000;
    return QString(length, QChar(u'a' + n % 26));
}
