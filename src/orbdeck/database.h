// SPDX-License-Identifier: MIT
/*
 * Settings stores: an abstract key-value store (Database), its QSettings adapter
 * (SettingsDatabase), and DatabaseInterface, a cheap value that pairs a store with a key
 * prefix ("group") so that each board reads and writes keys of its own.
 *
 * An interface without a store is valid: reads give the caller's default, writes and
 * removals are dropped. MemoryDatabase keeps values for as long as it lives (the updater
 * falls back on it when its settings file cannot be used).
 */

#ifndef ORBDECK_DATABASE_H
#define ORBDECK_DATABASE_H

#include <QHash>
#include <QSettings>
#include <QString>
#include <QVariant>

class Database
{
public:
    virtual ~Database() = default;

    virtual void put(const QString &key, const QVariant &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual QVariant get(const QString &key, const QVariant &default_value = QVariant()) const = 0;
    virtual void clear() = 0;
};

/* A Database over a QSettings object, which it does not own. */
class SettingsDatabase : public Database
{
public:
    explicit SettingsDatabase(QSettings *settings = nullptr) : settings_(settings) {}

    void setSettings(QSettings *settings) { settings_ = settings; }
    QSettings *settings() const { return settings_; }

    void put(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    QVariant get(const QString &key, const QVariant &default_value = QVariant()) const override;
    void clear() override;

private:
    QSettings *settings_;
};

/* A Database that keeps its values in memory only. */
class MemoryDatabase : public Database
{
public:
    void put(const QString &key, const QVariant &value) override { values_.insert(key, value); }
    void remove(const QString &key) override;
    QVariant get(const QString &key, const QVariant &default_value = QVariant()) const override
    {
        return values_.value(key, default_value);
    }
    void clear() override { values_.clear(); }

private:
    QHash<QString, QVariant> values_;
};

/*
 * A store (not owned, may be null) and a group: the prefix put in front of every key,
 * empty in a default interface, otherwise always ending with "/". The store must outlive
 * every interface on it.
 */
class DatabaseInterface
{
public:
    DatabaseInterface() = default;
    explicit DatabaseInterface(Database *db) : db_(db) {}

    void setDatabase(Database *db) { db_ = db; }
    Database *database() const { return db_; }

    /* Stores @group with a "/" appended unless it ends with one ("" becomes "/"). */
    void setGroup(const QString &group);
    QString group() const { return group_; }

    /* The group followed by @key. */
    QString compositeKey(const QString &key) const;
    /* An interface on the same store whose group is this group followed by @prefix. */
    DatabaseInterface subDatabase(const QString &prefix) const;

    /* Without a store: @default_value; else the store's value of the composite key. */
    QVariant get(const QString &key, const QVariant &default_value = QVariant()) const;
    /* Without a store: nothing. */
    void put(const QString &key, const QVariant &value);
    void remove(const QString &key);

private:
    Database *db_ = nullptr;
    QString group_;
};

#endif
