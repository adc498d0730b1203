#include "enginefixture.h"
#include "mirrors.h"
#include "startrepair.h"
#include "taskspecification.h"
#include "updateengine_p.h"
#include "updateinidata.h"
#include "updatesessions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class TestUpdateEngine : public QObject
{
    Q_OBJECT

private slots:
    void runsThePipelineAndCleansUp();
    void resumesSessionOfSameVersion();
    void cleansUpSessionOfOtherVersion_data();
    void cleansUpSessionOfOtherVersion();
    void leavesNonSessionDirectoryAlone();
    void doesNotReuseSymbolicLinkDirectory();
    void cleanupDirectoryKeepsSymbolicLinks();
    void cancelWhileDownloading();
    void cancelOutsideARunDoesNothing();
    void onlyLyingMirrorsEndTheRunCanceled();
    void restartsKeepOneMirrorList();
    void refusesToBegin_data();
    void refusesToBegin();
    void proxy_data();
    void proxy();
    void removeOldFiles();
};

void TestUpdateEngine::runsThePipelineAndCleansUp()
{
    EngineFixture f;
    QVERIFY(f.publish());
    UpdateEngine& engine = f.makeEngine();
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    QSignalSpy progress(&engine, &UpdateEngine::updateProgress);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> reportedAt;
    connect(&engine, &UpdateEngine::updateProgress, &engine,
            [&] { reportedAt.append(clock.elapsed()); });

    QVERIFY(engine.initialize());
    QCOMPARE(engine.state(), UpdateEngine::Prepared);
    QVERIFY(engine.busy());
    const QString tempDir = f.tempDir();
    QCOMPARE(tempDir, f.sessionDirectory(0));
    int recordedVersion = 0;
    QVERIFY(UpdateIniData::get(f.installation(), &recordedVersion));
    QCOMPARE(recordedVersion, version);

    QVERIFY(engine.startUpdate());
    QVERIFY(finished.wait(20000));

    QCOMPARE(engine.state(), UpdateEngine::Done);
    QVERIFY(!engine.busy());
    const QStringList events = f.engineLines();
    QCOMPARE(events.first(), u"message Starting update process"_s);
    QCOMPARE(events.at(1), u"message Download / check product ini"_s);
    QCOMPARE(events.mid(events.size() - 5),
             (QStringList{u"message Remove temporary files..."_s,
                          u"message Temporary files removed."_s,
                          u"message Update successfully finished"_s, u"downloadProgress 0 0 0 0"_s,
                          u"updateFinished"_s}));
    QVERIFY(events.contains(u"message Downloading bin/client"_s));
    QCOMPARE(progress.last().at(0).toDouble(), 1.0);
    // The window hears of progress at most once per interval; only the end comes at once.
    for (qsizetype i = 1; i + 1 < reportedAt.size(); ++i)
        QVERIFY2(reportedAt.at(i) - reportedAt.at(i - 1) >= 95, qPrintable(QString::number(i)));
    QVERIFY(!QFileInfo::exists(tempDir));
    QVERIFY(!UpdateIniData::get(f.installation()));
}

void TestUpdateEngine::resumesSessionOfSameVersion()
{
    EngineFixture f;
    QVERIFY(f.publish());
    const QString previous = f.sessionDirectory(3);
    QVERIFY(TestRelease::writeFile(previous + u"/bin/client"_s, "client program"_ba));
    UpdateIniData::modify(f.installation(), version, previous, clientType);

    UpdateEngine& engine = f.makeEngine();
    QVERIFY(engine.initialize());
    QCOMPARE(f.log.events(), QStringList{u"message Previous update session for v. 7 found"_s});
    QCOMPARE(f.tempDir(), previous);
    QVERIFY(QFile::exists(previous + u"/bin/client"_s));
}

void TestUpdateEngine::cleansUpSessionOfOtherVersion_data()
{
    QTest::addColumn<int>("previousVersion");
    QTest::addColumn<QString>("previousType");
    QTest::newRow("other version") << 6 << clientType;
    // Its part files are of other files under the same names.
    QTest::newRow("other client type") << version << u"client_linux_x86"_s;
}

void TestUpdateEngine::cleansUpSessionOfOtherVersion()
{
    QFETCH(int, previousVersion);
    QFETCH(QString, previousType);
    EngineFixture f;
    QVERIFY(f.publish());
    const QString previous = f.sessionDirectory(3);
    QVERIFY(TestRelease::writeFile(previous + u"/bin/.hidden"_s, "x"_ba));
    QVERIFY(TestRelease::writeFile(previous + u"/a/b/c.bin"_s, "y"_ba));
    UpdateIniData::modify(f.installation(), previousVersion, previous, previousType);

    UpdateEngine& engine = f.makeEngine();
    QVERIFY(engine.initialize());
    QCOMPARE(f.log.events(), (QStringList{u"message Cleanup previous session (v. %1, %2) files..."_s
                                                  .arg(previousVersion)
                                                  .arg(previous),
                                          u"message Ok"_s}));
    QVERIFY(!QFileInfo::exists(previous));
    QCOMPARE(f.tempDir(), f.sessionDirectory(0));
    int recordedVersion = 0;
    QString recordedDir;
    QVERIFY(UpdateIniData::get(f.installation(), &recordedVersion, nullptr, &recordedDir));
    QCOMPARE(recordedVersion, version);
    QCOMPARE(recordedDir, f.sessionDirectory(0));
}

void TestUpdateEngine::leavesNonSessionDirectoryAlone()
{
    EngineFixture f;
    QVERIFY(f.publish());
    // "update.ini" names a directory that holds the user's files.
    const QString documents = f.systemTemp.filePath(u"Documents"_s);
    QVERIFY(TestRelease::writeFile(documents + u"/letter.txt"_s, "dear"_ba));
    UpdateIniData::modify(f.installation(), 6, documents, clientType);

    UpdateEngine& engine = f.makeEngine();
    QVERIFY(engine.initialize());
    QCOMPARE(f.log.events(),
             QStringList{u"message Previous session directory %1 is not a "
                         u"session directory, leaving it in place"_s.arg(documents)});
    QVERIFY(QFile::exists(documents + u"/letter.txt"_s));
    QCOMPARE(f.tempDir(), f.sessionDirectory(0));

    // The same holds for a record of the version being installed: nothing is reused or emptied.
    UpdateIniData::modify(f.installation(), version, documents, clientType);
    f.log.clear();
    QVERIFY(engine.initialize());
    QVERIFY(f.log.events().isEmpty());
    QCOMPARE(f.tempDir(), f.sessionDirectory(1));
    engine.cleanup();
    QVERIFY(QFile::exists(documents + u"/letter.txt"_s));
}

void TestUpdateEngine::doesNotReuseSymbolicLinkDirectory()
{
    EngineFixture f;
    QVERIFY(f.publish());
    const QString elsewhere = f.systemTemp.filePath(u"elsewhere"_s);
    QVERIFY(TestRelease::writeFile(elsewhere + u"/keep.txt"_s, "keep"_ba));
    QVERIFY(QFile::link(elsewhere, f.sessionDirectory(5)));
    UpdateIniData::modify(f.installation(), version, f.sessionDirectory(5), clientType);

    UpdateEngine& engine = f.makeEngine();
    QVERIFY(engine.initialize());
    QVERIFY(!f.log.events().join(u'\n').contains(u"Previous update session"_s));
    QCOMPARE(f.tempDir(), f.sessionDirectory(0));
    QVERIFY(QFile::exists(elsewhere + u"/keep.txt"_s));
}

void TestUpdateEngine::cleanupDirectoryKeepsSymbolicLinks()
{
    EngineFixture f;
    const QString outside = f.systemTemp.filePath(u"outside"_s);
    QVERIFY(TestRelease::writeFile(outside + u"/precious.txt"_s, "precious"_ba));
    const QString session = f.sessionDirectory(2);
    QVERIFY(TestRelease::writeFile(session + u"/plain.txt"_s, "p"_ba));
    QVERIFY(TestRelease::writeFile(session + u"/sub/deep/file.bin"_s, "d"_ba));
    QVERIFY(QFile::link(outside, session + u"/sub/linkdir"_s));
    QVERIFY(QFile::link(outside + u"/precious.txt"_s, session + u"/linkfile"_s));

    UpdateSessions::emptyDirectory(session);

    QVERIFY(QFile::exists(outside + u"/precious.txt"_s));
    QVERIFY(!QFileInfo::exists(session + u"/plain.txt"_s));
    QVERIFY(!QFileInfo::exists(session + u"/sub/deep"_s));
    QVERIFY(QFileInfo(session + u"/sub/linkdir"_s).isSymLink());
    QVERIFY(QFileInfo(session + u"/linkfile"_s).isSymLink());
}

void TestUpdateEngine::cancelWhileDownloading()
{
    EngineFixture f;
    f.release.addFile(u"data"_s, u"big.bin"_s, QByteArray(200000, 'b'));
    QVERIFY(f.publish());
    f.server.setRoute(u"/m1/7/data/big.bin"_s,
                      TestHttpServer::Behaviour::stall(QByteArray(200000, 'b'), 1000));
    UpdateEngine& engine = f.makeEngine();
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QSignalSpy requests(&f.server, &TestHttpServer::requestReceived);

    QVERIFY(engine.initialize());
    const QString tempDir = f.tempDir();
    QVERIFY(engine.startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(f.server.requestedPaths().contains(u"/m1/7/data/big.bin"_s), 20000);
    // A tick that reports a running transfer.
    QTRY_VERIFY(!f.log.events().filter(QRegularExpression(u"^downloadProgress .* 1$"_s)).isEmpty());
    f.log.clear();
    engine.cancelUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 10000);

    const QStringList events = f.engineLines();
    QCOMPARE(events.mid(events.size() - 3),
             (QStringList{u"message User aborted update"_s, u"downloadProgress 0 0 0 0"_s,
                          u"updateCanceled"_s}));
    QCOMPARE(engine.state(), UpdateEngine::Aborted);
    QVERIFY(QFileInfo(tempDir).isDir());
    QVERIFY(UpdateIniData::get(f.installation()));
    QVERIFY(!QFileInfo::exists(tempDir + u"/data/big.bin"_s));

    engine.reset();
    QCOMPARE(engine.state(), UpdateEngine::Stopped);
}

void TestUpdateEngine::onlyLyingMirrorsEndTheRunCanceled()
{
    EngineFixture f;
    QVERIFY(f.publish());
    // The product ini is genuine, but every file comes with other bytes.
    f.server.setRoute(u"/m1/7/bin/client"_s, TestHttpServer::Behaviour::serve("tampered"_ba));
    f.server.setRoute(u"/m1/7/data/sounds/ring.wav"_s,
                      TestHttpServer::Behaviour::serve(QByteArray(50000, 'x')));
    UpdateEngine& engine = f.makeEngine();
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QVERIFY(engine.initialize());
    const QString tempDir = f.tempDir();
    QVERIFY(engine.startUpdate());
    QVERIFY(canceled.wait(20000));

    QCOMPARE(engine.state(), UpdateEngine::Aborted);
    const QStringList lines = f.engineLines();
    QCOMPARE(lines.filter(u"no (more) known working mirrors"_s).size(), 1);
    QVERIFY(!lines.contains(u"message User aborted update"_s));
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{u"downloadProgress 0 0 0 0"_s,
                          u"updateCanceled: No mirror had bin/client of version 7"_s}));
    // Nothing outside the temporary directory changed but the session record.
    QStringList rootEntries =
            QDir(f.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    rootEntries.sort();
    QCOMPARE(rootEntries, (QStringList{u"mirrors.ini"_s, u"update.ini"_s}));
    QVERIFY(QFileInfo(tempDir).isDir());
    QVERIFY(UpdateIniData::get(f.installation()));
}

// "Restart" after a cancelled run, as the window does it: every run gets a fresh mirror list (the
// lying mirror was dropped from the last one), and no earlier list or main task stays behind.
void TestUpdateEngine::restartsKeepOneMirrorList()
{
    EngineFixture f;
    QVERIFY(f.publish());
    f.server.setRoute(u"/m1/7/bin/client"_s, TestHttpServer::Behaviour::serve("tampered"_ba));
    UpdateEngine& engine = f.makeEngine();
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QList<QPointer<Mirrors>> lists;
    QList<QPointer<QObject>> mainTasks;

    constexpr int runs = 4;
    for (int run = 1; run <= runs; ++run) {
        engine.reset();
        QVERIFY(engine.initialize());
        QCOMPARE(UpdateEnginePrivateAccess::mirrors(engine)->list().size(), 1);
        lists.append(UpdateEnginePrivateAccess::mirrors(engine));
        QVERIFY(engine.startUpdate());
        const QList<TaskSpecification*> tasks =
                engine.findChildren<TaskSpecification*>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(tasks.size(), 1);
        mainTasks.append(tasks.first());
        QVERIFY(canceled.wait(20000));
        QCOMPARE(canceled.size(), run);
        // The window's "Restart" comes through the event loop, after the released task is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    const auto alive = [](const auto& objects) {
        return std::count_if(objects.cbegin(), objects.cend(),
                             [](const auto& object) { return !object.isNull(); });
    };
    QCOMPARE(alive(lists), 1);
    QVERIFY(lists.last() == UpdateEnginePrivateAccess::mirrors(engine));
    QCOMPARE(alive(mainTasks), 0);
}

void TestUpdateEngine::cancelOutsideARunDoesNothing()
{
    EngineFixture f;
    QVERIFY(f.publish());
    UpdateEngine& engine = f.makeEngine();
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    engine.cancelUpdate();
    QVERIFY(engine.initialize());
    engine.cancelUpdate();
    QCOMPARE(engine.state(), UpdateEngine::Prepared);
    QCoreApplication::processEvents();
    QCOMPARE(canceled.count(), 0);
}

void TestUpdateEngine::refusesToBegin_data()
{
    QTest::addColumn<bool>("published");
    QTest::addColumn<QString>("fatal");
    QTest::newRow("no mirrors.ini") << false << u"mirrors.ini is missing, cannot proceed."_s;
    // A directory where the file must go fails for root too.
    QTest::newRow("update.ini cannot be written")
            << true << u"Could not record the update session in %root/update.ini"_s;
}

void TestUpdateEngine::refusesToBegin()
{
    QFETCH(bool, published);
    QFETCH(QString, fatal);
    EngineFixture f;
    if (published)
        QVERIFY(f.publish() && QDir(f.root.path()).mkdir(u"update.ini"_s));
    UpdateEngine& engine = f.makeEngine();
    QVERIFY(!engine.initialize());
    QCOMPARE(f.log.events(), QStringList{u"fatal "_s + fatal.replace(u"%root"_s, f.root.path())});
    QCOMPARE(engine.state(), UpdateEngine::Stopped);
    QVERIFY(!QFileInfo::exists(f.sessionDirectory(0)));
}

void TestUpdateEngine::proxy_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("expectedType");
    QTest::addColumn<QString>("expectedHost");
    QTest::addColumn<int>("expectedPort");
    QTest::addColumn<QString>("expectedFatalError");

    QTest::newRow("none") << QString() << int(QNetworkProxy::NoProxy) << QString() << 0
                          << QString();
    QTest::newRow("with port") << u"http://proxy.example:8080"_s << int(QNetworkProxy::HttpProxy)
                               << u"proxy.example"_s << 8080 << QString();
    QTest::newRow("without port uses 3128")
            << u"http://user:secret@proxy.example/"_s << int(QNetworkProxy::HttpProxy)
            << u"proxy.example"_s << 3128 << QString();
    QTest::newRow("invalid") << u"http://proxy example:80"_s << int(QNetworkProxy::DefaultProxy)
                             << QString() << 0
                             << u"'http://proxy example:80' is an invalid proxy specification"_s;
    QTest::newRow("no host") << u"proxy:3128"_s << int(QNetworkProxy::DefaultProxy) << QString()
                             << 0 << u"'proxy:3128' is an invalid proxy specification"_s;
}

void TestUpdateEngine::proxy()
{
    QFETCH(QString, setting);
    QFETCH(int, expectedType);
    QFETCH(QString, expectedHost);
    QFETCH(int, expectedPort);
    QFETCH(QString, expectedFatalError);

    EngineFixture f;
    QVERIFY(TestRelease::writeFile(f.root.filePath(u"update.ini"_s),
                                   "[update]\nproxy=\"" + setting.toUtf8() + "\"\n"));
    UpdateEngine& engine = f.makeEngine();
    // An invalid setting is reported once the event loop runs, when the window listens.
    QVERIFY(f.log.events().isEmpty());
    QCoreApplication::processEvents();

    const QNetworkProxy proxy = engine.networkAccessManager()->proxy();
    QCOMPARE(int(proxy.type()), expectedType);
    QCOMPARE(proxy.hostName(), expectedHost);
    if (expectedPort != 0)
        QCOMPARE(int(proxy.port()), expectedPort);
    QCOMPARE(proxy.user(), QString());
    QCOMPARE(f.log.events(), expectedFatalError.isEmpty()
                                     ? QStringList()
                                     : QStringList{u"fatal "_s + expectedFatalError});
}

void TestUpdateEngine::removeOldFiles()
{
    QTemporaryDir dir;
    const QStringList present{u"_old_update"_s, u"_old_libQtCore.so.4"_s, u"_old_libqjpeg.so"_s,
                              u"_old_client"_s, u"update"_s};
    for (const QString& name : present)
        QVERIFY(TestRelease::writeFile(dir.filePath(name), "x"_ba));

    StartRepair::removeOldFiles(InstallationLayout(dir.path()), dir.path());

    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    QCOMPARE(left, (QStringList{u"_old_client"_s, u"update"_s}));
}

QTEST_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"
