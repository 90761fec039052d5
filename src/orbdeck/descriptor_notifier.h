// SPDX-License-Identifier: MIT
/*
 * DescriptorNotifier: watches pollable descriptors (orb_descriptor) with one read
 * QSocketNotifier each and re-emits their readiness as activated(desc).
 *
 * Qt allows a socket notifier to be created, enabled and deleted only in its own thread.
 * Every structural change therefore goes through execute(), which runs the change at once
 * when called from the notifier's thread and otherwise blocks until the notifier's thread
 * has run it. That thread must be running an event loop (or not run at all: a notifier
 * whose thread has stopped or gone is changed directly by the caller).
 */

#ifndef ORBDECK_DESCRIPTOR_NOTIFIER_H
#define ORBDECK_DESCRIPTOR_NOTIFIER_H

#include <functional>
#include <vector>

#include <QObject>
#include <QSocketNotifier>

#include <liborb/board.h>

/* A function without arguments and result, as it crosses threads in execute(). */
typedef std::function<void()> std_function_void_void;

class DescriptorNotifier : public QObject
{
    Q_OBJECT

public:
    /* Watches @desc. */
    explicit DescriptorNotifier(orb_descriptor desc, QObject *parent = nullptr);
    /* Watches every descriptor of @set (none when null). */
    explicit DescriptorNotifier(const orb_descriptor_set *set = nullptr, QObject *parent = nullptr);

    /* Adds a read notifier for @desc, enabled as the enabled flag says. */
    void addDescriptor(orb_descriptor desc);
    /* addDescriptor() for each descriptor of @set, in order; the set's ids are not used. */
    void addDescriptorSet(const orb_descriptor_set *set);
    /* clear(), then addDescriptorSet(@set). */
    void setDescriptorSet(const orb_descriptor_set *set);

    /* Whether new and existing notifiers are enabled (true initially). */
    bool isEnabled() const { return enabled_; }
    /* Number of socket notifiers. */
    size_t descriptorCount() const { return notifiers_.size(); }

    /*
     * Runs @f in the thread that owns this object: at once when that is the calling thread
     * (or when that thread is not running), else through a blocking queued call that
     * returns once @f has run. An empty @f raises std::bad_function_call.
     */
    void execute(std_function_void_void f);

signals:
    void activated(orb_descriptor desc);

public slots:
    /* Stores the flag and applies it to every socket notifier. */
    void setEnabled(bool enable);
    /* Deletes every socket notifier at once; the enabled flag stays. */
    void clear();

private:
    Q_INVOKABLE void executeAsync(std_function_void_void f);

    std::vector<QSocketNotifier *> notifiers_;
    bool enabled_ = true;
};

#endif
