// SPDX-License-Identifier: MIT
/* DescriptorNotifier: socket notifiers changed only in their own thread. */

#include <QMetaObject>
#include <QThread>

#include "descriptor_notifier.h"

DescriptorNotifier::DescriptorNotifier(orb_descriptor desc, QObject *parent) : QObject(parent)
{
    addDescriptor(desc);
}

DescriptorNotifier::DescriptorNotifier(const orb_descriptor_set *set, QObject *parent)
    : QObject(parent)
{
    if (set)
        addDescriptorSet(set);
}

void DescriptorNotifier::addDescriptor(orb_descriptor desc)
{
    execute([this, desc]() {
        auto notifier = new QSocketNotifier(desc, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this,
                [this](QSocketDescriptor socket) { emit activated((orb_descriptor)socket); });
        notifier->setEnabled(enabled_);
        notifiers_.push_back(notifier);
    });
}

void DescriptorNotifier::addDescriptorSet(const orb_descriptor_set *set)
{
    for (unsigned int i = 0; i < set->count; i++)
        addDescriptor(set->desc[i]);
}

void DescriptorNotifier::setDescriptorSet(const orb_descriptor_set *set)
{
    clear();
    addDescriptorSet(set);
}

void DescriptorNotifier::setEnabled(bool enable)
{
    execute([this, enable]() {
        enabled_ = enable;
        for (QSocketNotifier *notifier : notifiers_)
            notifier->setEnabled(enable);
    });
}

void DescriptorNotifier::clear()
{
    execute([this]() {
        for (QSocketNotifier *notifier : notifiers_)
            delete notifier;
        notifiers_.clear();
    });
}

void DescriptorNotifier::execute(std_function_void_void f)
{
    QThread *owner = thread();
    /* A thread that is not running has no event loop to hand the work to, and nothing
       there can race with us: its notifiers are not watched any more. */
    if (owner == QThread::currentThread() || !owner || !owner->isRunning()) {
        f();
        return;
    }
    if (!f)
        throw std::bad_function_call();
    QMetaObject::invokeMethod(this, "executeAsync", Qt::BlockingQueuedConnection,
                              Q_ARG(std_function_void_void, f));
}

void DescriptorNotifier::executeAsync(std_function_void_void f)
{
    f();
}
