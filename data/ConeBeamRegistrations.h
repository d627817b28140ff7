#pragma once
// The cone-beam data model's registrations with the host and the plug-in's name factories. The
// plug-in's start-up calls each at its place in the registration order.
namespace Kestrion::CT
{
	/// Data-file plug-in of projection sets (with the algorithm registrations).
	void addConeBeamDataLoader();
	/// Pose-link handler that moves cone-beam sets in the per-frame representation.
	void registerConeBeamPoseLinkHandler();
	/// Creators of the geometry-generator factory, registered in this order: "SnapshotGenerator",
	/// "RelativeGlobalTransformationGenerator", "RelativePerFrameTransformationGenerator",
	/// "ParametricGeometryGenerator", "MotionModelGenerator".
	void registerSnapshotGeneratorCreator();
	void registerRelativeGlobalTransformationGeneratorCreator();
	void registerRelativePerFrameTransformationGeneratorCreator();
	void registerParametricGeometryGeneratorCreator();
	void registerMotionModelGeneratorCreator();
	/// The five creators above, in that order.
	void registerGeometryGeneratorCreators();
	/// "ConeBeamMetadata", "CT.Detector", "CT.Source" and "DetectorPropertiesDataComponent", in this order.
	void registerConeBeamDataComponents();
	/// All of the above in the start-up order (for tests and hosts without the plug-in frame).
	void registerConeBeamDataModel();
}
