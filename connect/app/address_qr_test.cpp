#include "address_qr.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace tavlin::connect::app {
namespace {

// What a phone's camera would read: zbarimg on the image as a file.
QString decode(const QImage& image) {
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  image.save(path);
  QProcess zbar;
  zbar.start("zbarimg", {"--quiet", "--raw", path});
  zbar.waitForFinished(20000);
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Level M holds 2331 bytes at most (version 40, byte mode).
constexpr int kLevelMCapacity = 2331;

QString addressOfLength(int length) {
  QString address = "https://music.lab-home.net/";
  address += QString(length - address.size(), 'a');
  return address;
}

}  // namespace

class AddressQRTest : public QObject {
  Q_OBJECT

 private slots:
  void aPhoneReadsTheAddressBack() {
    const QString address = "https://music.lab-home.net:8443/navidrome";
    const auto image = addressQRImage(address);
    QVERIFY(image);
    QCOMPARE(decode(*image), address);
  }

  void modulesAreSharpWithAFourModuleQuietZone() {
    const auto image = addressQRImage("https://music.lab-home.net");
    QVERIFY(image);
    const int edge = kQRQuietModules * kQRPixelsPerModule;
    QCOMPARE(image->width() % kQRPixelsPerModule, 0);
    QCOMPARE(image->width(), image->height());
    for (int i = 0; i < image->width(); ++i) {
      for (int j = 0; j < edge; ++j) QCOMPARE(image->pixel(i, j), qRgb(255, 255, 255));
    }
    // The top-left finder pattern starts right after the quiet zone, as one black module.
    QCOMPARE(image->pixel(edge, edge), qRgb(0, 0, 0));
    QCOMPARE(image->pixel(edge + kQRPixelsPerModule - 1, edge + kQRPixelsPerModule - 1), qRgb(0, 0, 0));
    QCOMPARE(image->pixel(edge - 1, edge - 1), qRgb(255, 255, 255));
  }

  void anAddressTooLongForLevelMHasNoCode() {
    QVERIFY(addressQRImage(addressOfLength(kLevelMCapacity)));
    QVERIFY(!addressQRImage(addressOfLength(kLevelMCapacity + 1)));
  }
};

}  // namespace tavlin::connect::app

QTEST_GUILESS_MAIN(tavlin::connect::app::AddressQRTest)
#include "address_qr_test.moc"
