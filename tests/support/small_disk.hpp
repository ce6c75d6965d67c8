// A small tmpfs mounted over a folder for the length of a test, to fill and
// free: the disk of a machine whose recording took every byte. Mounting needs
// root; `isMounted()` says whether it worked.
#pragma once

#include <QString>

namespace test_support {

class SmallDisk {
public:
    // `size` as mount's tmpfs option takes it ("8m").
    SmallDisk(const QString& directory, const char* size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const { return mounted; }

    // Takes every free byte into one file; true when the disk is full.
    bool fill();
    // Gives the bytes back.
    void free();

private:
    QString path;
    bool mounted = false;
};

} // namespace test_support
