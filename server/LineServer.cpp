#include "LineServer.h"

LineServer::LineServer(uint16_t port) : port_(port) {}
LineServer::~LineServer() = default;
