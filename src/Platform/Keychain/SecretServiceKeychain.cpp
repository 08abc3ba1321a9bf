/*
 * Runs each keychain operation as one QtKeychain job and hands its outcome back as a coroutine
 * result. An operation builds a job for the service and item, starts it, suspends until the job's
 * finished signal, then translates the job's error into a status. The coroutine frame owns the job
 * throughout, so the job outlives the wait and can still be asked for its result.
 */
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace {

// The coroutine may resume from inside the job's own finished signal, so the job is left to the
// event loop to delete instead of being destroyed during its emission.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString& service, const QString& item)
{
    std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
    // With auto-deletion on, the job would delete itself after finishing and the unique_ptr would
    // own a dead object.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(item);
    return job;
}

KeychainResult resultOf(QKeychain::Job* job)
{
    KeychainResult result;
    // The exact error number is kept even where the status folds it into failed.
    result.code = static_cast<int>(job->error());
    if (job->error() == QKeychain::NoError)
        result.status = KeychainResult::Status::success;
    else if (job->error() == QKeychain::EntryNotFound)
        result.status = KeychainResult::Status::notFound;
    else
        result.status = KeychainResult::Status::failed;
    return result;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(QString service) : m_service(std::move(service)) { }

QCoro::Task<KeychainResult> SecretServiceKeychain::read(QString item)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, item);
    auto* raw = job.get();
    raw->start();
    auto finished = qCoro(raw, &QKeychain::Job::finished);
    co_await std::move(finished);
    KeychainResult result = resultOf(raw);
    // A failed or not-found read leaves data empty.
    if (result.ok())
        result.data = raw->binaryData();
    co_return result;
}

QCoro::Task<KeychainResult> SecretServiceKeychain::write(QString item, QByteArray data)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, item);
    auto* raw = job.get();
    raw->setBinaryData(data);
    raw->start();
    auto finished = qCoro(raw, &QKeychain::Job::finished);
    co_await std::move(finished);
    co_return resultOf(raw);
}

QCoro::Task<KeychainResult> SecretServiceKeychain::remove(QString item)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, item);
    auto* raw = job.get();
    raw->start();
    auto finished = qCoro(raw, &QKeychain::Job::finished);
    co_await std::move(finished);
    co_return resultOf(raw);
}
