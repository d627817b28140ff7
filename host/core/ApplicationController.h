#pragma once
// The host application as plug-ins see it once the host is running: handed to every plug-in's
// setApplicationController after all plug-ins are initialised. The stand-in host offers nothing
// through it yet; plug-ins keep it to hand on.
namespace Kestrion
{
	class ApplicationController
	{
	public:
		ApplicationController() = default;
		ApplicationController(const ApplicationController&) = delete;
		ApplicationController& operator=(const ApplicationController&) = delete;
		virtual ~ApplicationController() = default;
	};
}
