#pragma once
// Makes the cone-beam DICOM objects known to the host's DICOM registry: loader creators for the
// eight storage classes that hold X-ray projections, appended in a fixed order. Each creator
// answers for its SOP Class UID alone (exact match); which Raw Data objects become projection
// sets is the container factory's decision.
namespace Kestrion::CT
{
	void registerDicomConeBeamLoaders();
}
