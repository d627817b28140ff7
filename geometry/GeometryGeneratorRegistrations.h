#pragma once
// The generator kinds' creators in the plug-in's name factories. The plug-in's start-up calls
// registerGeometryGeneratorCreators at its place in the registration order; the cone-beam data
// model creates generators only through these factories.
namespace Kestrion::CT
{
	/// Creators of the geometry-generator factory, registered in this order: "SnapshotGenerator",
	/// "RelativeGlobalTransformationGenerator", "RelativePerFrameTransformationGenerator",
	/// "ParametricGeometryGenerator", "MotionModelGenerator".
	void registerSnapshotGeneratorCreator();
	void registerRelativeGlobalTransformationGeneratorCreator();
	void registerRelativePerFrameTransformationGeneratorCreator();
	void registerParametricGeometryGeneratorCreator();
	void registerMotionModelGeneratorCreator();
	/// The kinds that carry a legacy geometry over into the per-frame representation:
	/// "ParametricGeometryGenerator" (the legacy trajectory) and
	/// "RelativePerFrameTransformationGenerator" (the legacy per-frame motion).
	void registerLegacyGeometryGeneratorCreators();
	/// The five creators above in that order, then the legacy conversions.
	void registerGeometryGeneratorCreators();
}
