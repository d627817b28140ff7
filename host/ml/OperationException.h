#pragma once
// The two failures of the machine-learning interface. Both carry only their message: an operation
// that rejects its input raises OperationException ("[ML.<operation>] <text>"), a parameter that
// cannot be read from a configuration raises ParamException.
#include <stdexcept>
#include <string>

namespace Kestrion::ML
{
	class OperationException : public std::runtime_error
	{
	public:
		explicit OperationException(const std::string& message)
			: std::runtime_error(message)
		{
		}
	};

	class ParamException : public std::runtime_error
	{
	public:
		explicit ParamException(const std::string& message)
			: std::runtime_error(message)
		{
		}
	};
}
