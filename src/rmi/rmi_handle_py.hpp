// The Python handle objects of RMI requests, shared by the driver (which
// makes them) and the handle queue.
#pragma once

#include <nanobind/nanobind.h>

#include "rmi/rmi_handle.hpp"

namespace korvane::rmi::py_rmi {

namespace nb = nanobind;

// An RmiHandle: the request's handle and its Python response class, whose
// static from_response_packet turns the reply into the caller's object.
struct PyRmiHandle {
  RmiHandleGeneric handle;
  nb::object response_class;
};

// The reply (or raises the error) as an object of `response_class`.
nb::object result_to_python(RmiResult<ResponsePacket> result, nb::handle response_class);

// A new RmiHandle object.
nb::object make_handle(RmiHandleGeneric handle, nb::handle response_class);

// Defines RmiHandle and RmiHandleQueue.
void define_handles(nb::module_ scope);

}  // namespace korvane::rmi::py_rmi
