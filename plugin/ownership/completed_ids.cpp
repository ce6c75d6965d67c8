/*
 * Pairs a set for fast lookup with an array that remembers age; insert changes both together, so
 * they hold the same ids.
 */
#include "completed_ids.hpp"

#include <QJsonValue>

namespace ch {

void CompletedIds::insert(const QString& id) {
    // A repeated id keeps its first position and is not made younger.
    if (members.contains(id))
        return;
    members.insert(id);
    order.append(id);
    while (order.size() > kKept) {
        members.remove(order.first().toString());
        order.removeFirst();
    }
}

void CompletedIds::addAll(const QJsonArray& ids) {
    for (const QJsonValue& id : ids)
        insert(id.toString());
}

} // namespace ch
