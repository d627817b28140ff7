#pragma once
// The cone-beam data model's registrations with the host. The plug-in's start-up calls each at its
// place in the registration order; the generators the model creates by name are registered by the
// geometry layer (geometry/GeometryGeneratorRegistrations.h).
namespace Kestrion::CT
{
	/// Data-file plug-in of projection sets (with the algorithm registrations).
	void addConeBeamDataLoader();
	/// Pose-link handler that moves cone-beam sets in the per-frame representation.
	void registerConeBeamPoseLinkHandler();
	/// "ConeBeamMetadata", "CT.Detector", "CT.Source" and "DetectorPropertiesDataComponent", in this order.
	void registerConeBeamDataComponents();
	/// All of the above in the start-up order (for tests and hosts without the plug-in frame).
	void registerConeBeamDataModel();
}
