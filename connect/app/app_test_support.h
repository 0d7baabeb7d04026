// What the app's Qt tests share: the stand-in Navidrome and the lab world's names.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

namespace tavlin::connect::app::testing {

inline QString fixture(const QString& name) { return QStringLiteral(TAVLIN_FIXTURES) + "/" + name; }

// tests/fixtures/ping_navidrome.py as a child: user "alice", password "secret" unless the
// arguments say otherwise.
class PingNavidrome {
 public:
  explicit PingNavidrome(QStringList arguments = {}, const QString& listen = "127.0.0.1:0") {
    process_.setProgram("/usr/bin/python3");
    process_.setArguments(QStringList{fixture("ping_navidrome.py"), "--listen", listen, "--log", log()} + arguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForReadyRead(10000)) qFatal("the stand-in Navidrome did not start");
    port_ = process_.readLine().trimmed().toInt();
  }
  ~PingNavidrome() {
    process_.kill();
    process_.waitForFinished();
  }
  int port() const { return port_; }
  QString loopbackURL() const { return "http://127.0.0.1:" + QString::number(port_); }
  // The requests it has seen.
  int requests() const {
    QFile file(log());
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(file.readAll().count('\n'));
  }

 private:
  QString log() const { return dir_.filePath("requests.log"); }
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};

// The lab world of tests/app/lab_world.sh, where the tests run: a public name with a trusted
// certificate.
inline QString labName() { return qEnvironmentVariable("TAVLIN_LAB_NAME"); }
inline QString labFile(const QString& name) { return qEnvironmentVariable("TAVLIN_LAB_DIR") + "/" + name; }

}  // namespace tavlin::connect::app::testing
