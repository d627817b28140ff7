#pragma once
// Pose linking: keeps the placement of several data objects in step. Libraries teach it new kinds
// of data through handlers: whether a handler applies, how to hear about pose changes, and how to
// read and write the pose.
#include "host/core/PluginOwnedList.h"
#include "host/core/SignalConnection.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Kestrion
{
	class Data;

	class LinkPose : public SignalReceiver
	{
	public:
		using Slot = void (LinkPose::*)(const Data*);

		struct LinkHandler
		{
			std::function<bool(const Data*)> applies;
			/// Connects `slot` of the link to the pose changes of the data; the link is the receiver.
			std::function<std::shared_ptr<SignalConnection>(LinkPose*, const Data*, Slot)> connect;
			std::function<Eigen::Matrix4d(const Data*)> get;
			std::function<void(Data*, const Eigen::Matrix4d&)> set;
		};

		/// Adds a handler; handlers are asked in registration order.
		static void registerHandler(LinkHandler handler);
		/// The first handler that applies to the data, or null.
		static const LinkHandler* handlerFor(const Data* data);
		static size_t handlerCount();

		LinkPose() = default;
		~LinkPose() override = default;

		/// Called when a linked object's pose changed.
		virtual void onPoseChanged(const Data*) {}

	private:
		static PluginOwnedList<LinkHandler>& handlers();
	};
}
