#pragma once
// Runs an algorithm as one step of another's work, without any user interface.
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"

#include <memory>
#include <optional>
#include <string>

namespace Kestrion::AlgorithmUtils
{
	/// Creates T on the input, configures it, computes and returns its whole output; empty (with
	/// an error logged) when the input does not fit or the status is neither 0 nor -1. The algorithm
	/// is destroyed before returning on every path.
	template <class T>
	std::optional<OwningDataList> execute(const DataList& input, const Properties& properties, Progress* progress)
	{
		Algorithm* created = nullptr;
		if (!T::createCompatible(input, &created) || !created)
		{
			delete created;
			Log::logLazy(Log::Error, "AlgorithmUtils", [] { return std::string("Called execute with incompatible input data list."); });
			return std::nullopt;
		}
		std::unique_ptr<Algorithm> algorithm(created);
		algorithm->configure(&properties);
		if (progress)
			algorithm->setProgress(progress);
		algorithm->compute();
		int status = algorithm->status();
		if (status != Algorithm::Success && status != Algorithm::Unknown)
		{
			Log::logLazy(Log::Error, "AlgorithmUtils", [&] { return "Execution of algorithm failed, returned status code: " + std::to_string(status); });
			return std::nullopt;
		}
		return algorithm->takeOutput();
	}
}
