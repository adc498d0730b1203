#include "ed25519.h"
#include "sha256.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The wrappers of OpenSSL's libcrypto: Ed25519 signatures and SHA-256.
class TestLibcrypto : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ed25519_data();
    void ed25519();
    void sha256_data();
    void sha256();

private:
    Ed25519::KeyPair pair;
    Ed25519::KeyPair other;
};

void TestLibcrypto::initTestCase()
{
    QString error;
    QVERIFY2(Ed25519::generate(pair, error), qPrintable(error));
    QVERIFY2(Ed25519::generate(other, error), qPrintable(error));
    QVERIFY(pair.publicPem.startsWith("-----BEGIN PUBLIC KEY-----\n"));
    QVERIFY(pair.privatePem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    QVERIFY(pair.publicPem != other.publicPem);
}

void TestLibcrypto::ed25519_data()
{
    QTest::addColumn<QString>("key"); // "own", "other", "private", "garbage"
    QTest::addColumn<QByteArray>("checked");
    QTest::addColumn<int>("signatureSize");
    QTest::addColumn<QString>("error"); // empty: verifies
    const QByteArray message = "sonavelle-release-manifest\t1\n"_ba;
    QTest::newRow("own key") << u"own"_s << message << 64 << QString();
    QTest::newRow("another message")
            << u"own"_s << message + "x" << 64 << u"the Ed25519 signature does not match"_s;
    QTest::newRow("another key") << u"other"_s << message << 64
                                 << u"the Ed25519 signature does not match"_s;
    QTest::newRow("cut short") << u"own"_s << message << 63
                               << u"the signature has 63 bytes, not 64"_s;
    QTest::newRow("a private key as the public one")
            << u"private"_s << message << 64 << u"not an Ed25519 public key"_s;
    QTest::newRow("garbage key") << u"garbage"_s << message << 64 << u"not an Ed25519 public key"_s;
}

void TestLibcrypto::ed25519()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, checked);
    QFETCH(int, signatureSize);
    QFETCH(QString, error);
    QByteArray signature;
    QString found;
    QVERIFY2(Ed25519::sign(pair.privatePem, "sonavelle-release-manifest\t1\n", signature, found),
             qPrintable(found));
    QCOMPARE(signature.size(), Ed25519::signatureSize);
    signature.truncate(signatureSize);
    const QByteArray publicPem = key == u"own"_s       ? pair.publicPem
                                 : key == u"other"_s   ? other.publicPem
                                 : key == u"private"_s ? pair.privatePem
                                                       : "-----BEGIN PUBLIC KEY-----\nAAAA\n"_ba;
    QCOMPARE(Ed25519::verify(publicPem, checked, signature, found), error.isEmpty());
    QCOMPARE(found, error);
}

void TestLibcrypto::sha256_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_ba;
    QTest::newRow("abc") << "abc"_ba
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_ba;
    QTest::newRow("a million a")
            << QByteArray(1000000, 'a')
            << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"_ba;
}

void TestLibcrypto::sha256()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, digest);
    QCOMPARE(Sha256::hexOf(data), digest);
    // In pieces, twice: a result starts the next stream.
    Sha256 hash;
    for (int round = 0; round < 2; ++round) {
        for (qsizetype at = 0; at < data.size(); at += 4093)
            hash.add(QByteArrayView(data).sliced(at, qMin<qsizetype>(4093, data.size() - at)));
        QCOMPARE(hash.hexResult(), digest);
    }
}

QTEST_GUILESS_MAIN(TestLibcrypto)
#include "tst_libcrypto.moc"
