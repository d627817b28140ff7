/*
 * Keeps the handlers in one process-wide list, created on first use, which registration and
 * look-up share.
 */
#include "host/lib/LinkPose.h"

namespace Kestrion
{
	PluginOwnedList<LinkPose::LinkHandler>& LinkPose::handlers()
	{
		static PluginOwnedList<LinkHandler> list("pose-link handlers");
		return list;
	}

	void LinkPose::registerHandler(LinkHandler handler) { handlers().add(std::move(handler)); }

	const LinkPose::LinkHandler* LinkPose::handlerFor(const Data* data)
	{
		// A handler without an applies function is passed over, since calling it would throw.
		return handlers().find([&](const LinkHandler& h) { return h.applies && h.applies(data); });
	}

	size_t LinkPose::handlerCount() { return handlers().size(); }
}
