#include "host/lib/Algorithm.h"

namespace Kestrion
{
	Algorithm::~Algorithm() = default;

	std::string Algorithm::statusText(int status)
	{
		switch (status)
		{
		case Unknown:
		case Success:
			return "success";
		case Error:
			return "error";
		case Unusable:
			return "unusable input or settings";
		case Cancelled:
			return "cancelled";
		default:
			return "status " + std::to_string(status);
		}
	}
}
