/**
 * @file pelkqelta.hpp
 * @brief The C++ interface of the hub client library (C++17, header-only).
 *
 * A thin layer over the C interface of pelkqelta.h, using nothing but its exported functions:
 * - pelkqelta::Hub owns one connection (qelta_close in its destructor), offers a typed call for
 *   every command and registers any callable for a stream's samples; its class documentation
 *   gives the rules for sample callables and tells which calls talk to the hub;
 * - pelkqelta::Error (with OpenError and TimeoutError) is thrown by every failing call; its
 *   class documentation gives its kinds and where its text comes from;
 * - pelkqelta::StreamId, the stream kinds and pelkqelta::SampleBlock name streams and decode
 *   samples (a SampleBlock is valid only while the callable that received it runs);
 * - pelkqelta::Session runs a Hub on a thread of its own, serves calls from any thread and
 *   reconnects as the application says.
 */
#ifndef PELKQELTA_HPP
#define PELKQELTA_HPP

#include <pelkqelta.h>
#include <pelkqelta/error.hpp>
#include <pelkqelta/fleet.hpp>
#include <pelkqelta/hub.hpp>
#include <pelkqelta/session.hpp>
#include <pelkqelta/streams.hpp>

#endif // PELKQELTA_HPP
