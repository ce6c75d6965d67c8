#include "completed_ids.hpp"

#include <QJsonValue>

namespace ch {

void CompletedIds::insert(const QString& id) {
    if (members.contains(id))
        return;
    members.insert(id);
    order.push_back(id);
    while (static_cast<int>(order.size()) > kKept) {
        members.remove(order.front());
        order.pop_front();
    }
}

QJsonArray CompletedIds::toArray() const {
    QJsonArray ids;
    for (const QString& id : order)
        ids.append(id);
    return ids;
}

void CompletedIds::addAll(const QJsonArray& ids) {
    for (const QJsonValue& id : ids)
        insert(id.toString());
}

} // namespace ch
