// SPDX-License-Identifier: MIT
/* Settings stores and grouped interfaces on them. */

#include "database.h"

// Keeps settings in a persistent store or in memory, and gives callers a view of one group of
// keys. A DatabaseInterface puts its group in front of the key and passes the call to db_; without
// a db_, reads yield the default and writes and removals do nothing.
void SettingsDatabase::put(const QString &key, const QVariant &value)
{
    settings_->setValue(key, value);
}

void SettingsDatabase::remove(const QString &key)
{
    settings_->remove(key);
}

QVariant SettingsDatabase::get(const QString &key, const QVariant &default_value) const
{
    return settings_->value(key, default_value);
}

void SettingsDatabase::clear()
{
    settings_->clear();
}

void MemoryDatabase::remove(const QString &key)
{
    // As QSettings does: a key also names the group of the keys below it.
    const QString prefix = key + QLatin1Char('/');
    // Removing "a" drops "a" and "a/b" but keeps "ab". erase() returns the next entry, so only the
    // other branch advances.
    for (auto it = values_.begin(); it != values_.end();) {
        if (it.key() == key || it.key().startsWith(prefix))
            it = values_.erase(it);
        else
            ++it;
    }
}

void DatabaseInterface::setGroup(const QString &group)
{
    group_ = group;
    // The group must end in one slash because compositeKey() merely concatenates: "a" and "a/"
    // both become "a/".
    if (!group_.endsWith('/'))
        group_ += '/';
}

QString DatabaseInterface::compositeKey(const QString &key) const
{
    return group_ + key;
}

DatabaseInterface DatabaseInterface::subDatabase(const QString &prefix) const
{
    DatabaseInterface sub(db_);
    // Groups nest: "a/" with prefix "b" gives "a/b/".
    sub.setGroup(group_ + prefix);
    return sub;
}

QVariant DatabaseInterface::get(const QString &key, const QVariant &default_value) const
{
    if (!db_)
        return default_value;
    return db_->get(compositeKey(key), default_value);
}

void DatabaseInterface::put(const QString &key, const QVariant &value)
{
    if (db_)
        db_->put(compositeKey(key), value);
}

void DatabaseInterface::remove(const QString &key)
{
    if (db_)
        db_->remove(compositeKey(key));
}
