/*
 * WolSender.h - the one way the module sets a host interface's Wake-on-LAN
 * options. The program sends the host's network-driver settings request;
 * in-process tests install their own sender, so that no socket is opened and
 * no host interface is touched.
 */
#ifndef QZ7_WOL_SENDER_H
#define QZ7_WOL_SENDER_H

#include <stdint.h>

class Qz7WolSender {
  public:
    virtual ~Qz7WolSender() {}
    /* Sets the interface's enabled wake modes (0x20 magic packet, 0 none):
     * 0 when the host accepted them, else the host's error number. */
    virtual int Send(const char* ifName, uint32_t wolopts) = 0;
};

/* The sender in force: the host request unless a test installed another. */
Qz7WolSender& Qz7GetWolSender();
/* Install a sender (null puts the host request back). */
void Qz7SetWolSender(Qz7WolSender* sender);

#endif /* QZ7_WOL_SENDER_H */
