// The ids of executed proposals, as far back as one can still arrive.
//
// A proposal expires two seconds after it is due, so only the latest ids can
// come again; older ones are dropped in the order they were added. The
// ownership document stores them as a plain array, oldest first.
#pragma once

#include <QJsonArray>
#include <QSet>
#include <QString>

namespace ch {

class CompletedIds {
public:
    // Far more than the proposals of any two seconds.
    static constexpr int kKept = 512;

    void insert(const QString& id);
    bool contains(const QString& id) const { return members.contains(id); }
    int size() const { return order.size(); }

    // Oldest first, at most kKept. Kept as an array, so that every save of
    // the document takes it as it is instead of building it again.
    QJsonArray toArray() const { return order; }
    // Adds every element in order (non-strings as ""); an array longer than
    // kKept leaves its last kKept.
    void addAll(const QJsonArray& ids);

private:
    QSet<QString> members;
    QJsonArray order;
};

} // namespace ch
