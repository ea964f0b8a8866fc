/**
 * @file pelkqelta.hpp
 * @brief The C++ interface of the hub client library (C++17, header-only).
 *
 * A thin layer over the C interface of pelkqelta.h, using nothing but its exported functions:
 * - pelkqelta::Hub owns one connection (qelta_close in its destructor), offers a typed call for
 *   every command and registers any callable for a stream's samples;
 * - pelkqelta::Error (with OpenError and TimeoutError) is thrown by every failing call, its
 *   what() being "<operation>: <library text>";
 * - pelkqelta::StreamId, the stream kinds and pelkqelta::SampleBlock name streams and decode
 *   samples;
 * - pelkqelta::Session runs a Hub on a thread of its own, serves calls from any thread and
 *   reconnects as the application says.
 *
 * Sample blocks: a SampleBlock views the library's receive buffer; it is valid only while the
 * callable that received it runs.
 *
 * What a callable may call: on its own hub, on_samples() and clear_samples() only (a replaced
 * or cleared callable, its own included, is destroyed once the running call returns); any
 * other call on its own hub throws an Error of kind misuse, and it must not destroy or move
 * that hub (or Session). Calls on other hubs are allowed. An exception thrown by a callable is
 * caught before it reaches the library, the hub's further callables are skipped until the
 * running call returns, and that call (poll, get or set) rethrows it unchanged.
 *
 * The error text: the library keeps one unsynchronised error text for the whole process. Each
 * call here reads it right after its C call failed, on the same thread, while the hub's lock is
 * held (a Hub is used by one thread at a time; a Session holds its mutex), so no other call on
 * the same hub can replace it first: an Error carries its own failure's text whenever no call
 * on another handle fails at the same moment. When other threads use other handles, a failure
 * of theirs in that moment can replace the text before it is read (or while it is read, the
 * text being unsynchronised): the Error still names the right operation, but its text, and
 * with it whether it is a TimeoutError, may then come from their failure. Programs that need
 * exact texts under such concurrency serialise failing calls across handles themselves.
 */
#ifndef PELKQELTA_HPP
#define PELKQELTA_HPP

#include <pelkqelta.h>
#include <pelkqelta/error.hpp>
#include <pelkqelta/hub.hpp>
#include <pelkqelta/session.hpp>
#include <pelkqelta/streams.hpp>

#endif // PELKQELTA_HPP
