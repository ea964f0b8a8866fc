/**
 * @file pelkqelta/requires_cxx17.hpp
 * @brief Stops a compilation below C++17 with a message that says so, rather than with errors
 *        about std::optional or inline variables deep in the headers.
 */
#ifndef PELKQELTA_REQUIRES_CXX17_HPP
#define PELKQELTA_REQUIRES_CXX17_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "the pelkqelta C++ headers need C++17 or later (e.g. -std=c++17)"
#endif

#endif // PELKQELTA_REQUIRES_CXX17_HPP
