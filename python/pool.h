// Conversions of the Python module in confined worker processes
// (sandbox/sandbox.h): a pool of workers forked as they are first needed and
// reused, each confined to the files the pool was made for. The module's
// convert() and run_plan() take a pool and then convert in it, with the
// same results and bytes as in this process.
#ifndef RAVIK_PYTHON_POOL_H
#define RAVIK_PYTHON_POOL_H

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

#include "options.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"

namespace ravik_python {

class SandboxPool;

// The pool a Python object holds; null for None.
SandboxPool* pool_of(pybind11::handle pool);

// One conversion, from one decode, into the destinations (one for each
// output of output_variants(options), in order), in a worker of the pool,
// or (pool null) in this process; one result each. Runs without the GIL.
std::vector<ravik::Result> convert_in(SandboxPool* pool, const ravik::Options& options, const ravik::Source& source,
                                      const std::vector<ravik::Destination>& destinations);

// What run_plan converts an input's entries with: null (the core's
// convert_group) without a pool.
ravik::GroupConverter entry_converter(SandboxPool* pool);

// Adds the class SandboxPool(options, entries, read_trees, workers) to the
// module: workers confined to what the entries need (inputs under
// read_trees covered by their tree), the first `workers` of them forked at
// once; note, the line on what this system cannot confine ("" when
// nothing); close(), which ends the workers.
void add_sandbox_pool(pybind11::module_& m);

// The module's own conversions of entries (_core.cpp).
ravik::PlanEntry entry_of(pybind11::handle h);

}  // namespace ravik_python

#endif
