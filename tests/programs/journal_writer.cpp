// Writes numbered documents through an ownership journal until it is killed,
// reporting on standard output what it handed over and what was durable:
//   "initial <n>" or "initial corrupt" or "initial none"  at start
//   "handed <n>"   before each write
//   "durable <n>"  once the journal reported the newest document written
// Each document is {"n": n, "pad": journalWriterPad(n)}.
#include "ownership/journal.hpp"

#include "journal_writer_pad.hpp"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    ch::OwnershipJournal journal(QString::fromLocal8Bit(argv[1]));
    int n = 0;
    if (journal.corrupt()) {
        std::printf("initial corrupt\n");
    } else if (journal.initial().isEmpty()) {
        std::printf("initial none\n");
    } else {
        n = journal.initial().value(QStringLiteral("n")).toInt(-1);
        std::printf("initial %d\n", n);
    }
    std::fflush(stdout);

    for (++n;; ++n) {
        std::printf("handed %d\n", n);
        std::fflush(stdout);
        journal.write({{QStringLiteral("n"), n}, {QStringLiteral("pad"), journalWriterPad(n)}});
        // Every third document is waited for; the others pile up and coalesce.
        if (n % 3 == 0) {
            while (journal.busy())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::printf("durable %d\n", n);
            std::fflush(stdout);
        }
    }
}
