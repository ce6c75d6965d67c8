// A controller in a fresh root directory, with the scripted helper as its
// helper program and a driver-socket client.
#pragma once

#include "controller/controller.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The scripted helper's behaviour, one mode per launch.
    static void helperModes(const char* modes);

    void startController();
    std::vector<QJsonObject> records() const;
    std::vector<QJsonObject> events(const char* name) const;
    int count(const char* name) const { return static_cast<int>(events(name).size()); }
    bool waitForEvent(const char* name, int times, int timeoutMs);
    // Lines the scripted helper has read from its standard input.
    QList<QByteArray> helperInput() const;

    // Sends raw bytes to the driver socket and returns the reply line.
    QByteArray driverRaw(const QByteArray& bytes);
    QJsonObject driver(const QJsonObject& request);

    QTemporaryDir dir;
    QString root;
    std::unique_ptr<ch::Controller> controller;
};
