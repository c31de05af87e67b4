#pragma once
// Test driver: a plain function driver loaded on PELLOXTEST\Child (the child the bus driver
// lists). It forwards everything to the child PDO, registers an interface of kTestChildInterface
// and enables it at start, and records device power states. Its device traces as "child", the
// driver as "childdriver".

#include "platform/kernel/io.h"

constexpr GUID kTestChildInterface = {0x2C3B8D42, 0x6F5E, 0x4071, {0xAB, 0x9C, 0x8D, 0x7E, 0x6F, 0x50, 0x41, 0x32}};

NTSTATUS TestChildDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
