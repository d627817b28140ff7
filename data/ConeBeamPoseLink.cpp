#include "data/ConeBeamPoseLink.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "LinkPose";

		void logError(const char* message) { Log::logLazy(Log::Error, kCategory, [message] { return message; }); }

		/// The set when the handler applies to the data, else null (with the reason in the log).
		const SharedImageSet* linkableSet(const Data* data)
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(data);
			if (!set || !Utils::isConeBeamData(*set))
				return nullptr;
			if (ConeBeamMetadata::get(*set)->usingLegacyGeometry())
			{
				logError("LinkPose does not support legacy cone beam geometry. Please update the geometry to the new format.");
				return nullptr;
			}
			if (set->empty())
				return nullptr;
			for (int i = 0; i < set->size(); ++i)
				if (!DetectorDataComponent::get(*set, i))
				{
					logError("LinkPose needs a CT.Detector component on every frame of a cone beam set.");
					return nullptr;
				}
			return set;
		}

		DetectorDataComponent* frameZero(const Data* data)
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(data);
			return set ? const_cast<DetectorDataComponent*>(DetectorDataComponent::get(*set, 0)) : nullptr;
		}
	}

	LinkPose::LinkHandler coneBeamPoseLinkHandler()
	{
		LinkPose::LinkHandler handler;
		handler.applies = [](const Data* data) { return linkableSet(data) != nullptr; };
		handler.connect = [](LinkPose* link, const Data* data, LinkPose::Slot slot) -> std::shared_ptr<SignalConnection> {
			DetectorDataComponent* detector = frameZero(data);
			if (!link || !detector)
				return {};
			return detector->signalParametersChanged.connect(static_cast<const SignalReceiver*>(link), [link, data, slot] { (link->*slot)(data); });
		};
		handler.get = [](const Data* data) -> Eigen::Matrix4d {
			const DetectorDataComponent* detector = frameZero(data);
			return detector ? detector->p_matrixWorldToDetector.value() : Eigen::Matrix4d::Identity();
		};
		handler.set = [](Data* data, const Eigen::Matrix4d& m) {
			auto* set = const_cast<SharedImageSet*>(linkableSet(data));
			if (!set)
				return;
			Eigen::Matrix4d inverse;
			bool invertible = false;
			DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.value().computeInverseWithCheck(inverse, invertible);
			if (!invertible || !m.allFinite())
				return logError("LinkPose cannot move a cone beam set with a singular or non-finite detector matrix.");
			const Eigen::Matrix4d t = inverse * m;
			DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.setValue(m);
			for (int i = 1; i < set->size(); ++i)
			{
				auto& p = DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector;
				p.setValue(Eigen::Matrix4d(p.value() * t));
			}
		};
		return handler;
	}
}
