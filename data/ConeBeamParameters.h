#pragma once
// The seventeen global parameters of a circular cone-beam trajectory, as one indexed block, and
// the one table of their configuration keys, display names, user-interface lower bounds and
// defaults. The legacy cone-beam geometry and the device parameters exchanged with projection
// matrices are both this record; optimisers address it by index, saved configurations by key.
// Lengths are millimetres, angles degrees.
#include <array>

namespace Kestrion::CT
{
	struct ConeBeamParameters
	{
		/// Every parameter at its default.
		ConeBeamParameters();

		/// Number of parameters (17).
		static constexpr int numPars() { return 17; }
		/// Display name of parameter k, or null outside 0..16.
		static const char* parName(int k);
		/// Parameter k (0 <= k < numPars()), in the block order below.
		double& par(int k);
		double par(int k) const;

		// The block, in index order.
		double sourceDetDistance;
		double sourcePatDistance;
		double detSizeX;
		double detSizeY;
		double detOffsetX;
		double detRotation;
		double detShearX;
		double detShearY;
		double reconSize;
		double reconOffsetX;
		double reconOffsetY;
		double reconOffsetZ;
		double reconRotX;
		double reconRotY;
		double angleStart;
		double angleRange;
		double angleTilt;
	};

	/// One parameter of the block.
	struct ConeBeamParameterInfo
	{
		double ConeBeamParameters::*member;
		/// Configuration key, the member's name.
		const char* key;
		const char* displayName;
		double defaultValue;
		/// The "min" attribute offered to the user interface, or null. It is not enforced: files
		/// hold smaller values (a detector of 0.5 mm) and keep them.
		const char* minimum;
	};

	inline constexpr std::array<ConeBeamParameterInfo, ConeBeamParameters::numPars()> kConeBeamParameterTable = {{
		{&ConeBeamParameters::sourceDetDistance, "sourceDetDistance", "Source-Detector Distance", 0.0, nullptr},
		{&ConeBeamParameters::sourcePatDistance, "sourcePatDistance", "Source-Patient Distance", 0.0, nullptr},
		{&ConeBeamParameters::detSizeX, "detSizeX", "Detector Size X", 0.0, "1"},
		{&ConeBeamParameters::detSizeY, "detSizeY", "Detector Size Y", 0.0, "1"},
		{&ConeBeamParameters::detOffsetX, "detOffsetX", "Detector Offset", 0.0, nullptr},
		{&ConeBeamParameters::detRotation, "detRotation", "Detector Rotation", 0.0, nullptr},
		{&ConeBeamParameters::detShearX, "detShearX", "Detector Shear X", 0.0, nullptr},
		{&ConeBeamParameters::detShearY, "detShearY", "Detector Shear Y", 0.0, nullptr},
		{&ConeBeamParameters::reconSize, "reconSize", "Reconstruction Size", 0.0, "1"},
		{&ConeBeamParameters::reconOffsetX, "reconOffsetX", "Reconstruction Offset X", 0.0, nullptr},
		{&ConeBeamParameters::reconOffsetY, "reconOffsetY", "Reconstruction Offset Y", 0.0, nullptr},
		{&ConeBeamParameters::reconOffsetZ, "reconOffsetZ", "Reconstruction Offset Z", 0.0, nullptr},
		{&ConeBeamParameters::reconRotX, "reconRotX", "Reconstruction Rotation X", 0.0, nullptr},
		{&ConeBeamParameters::reconRotY, "reconRotY", "Reconstruction Rotation Y", 0.0, nullptr},
		{&ConeBeamParameters::angleStart, "angleStart", "Start Angle", 0.0, nullptr},
		{&ConeBeamParameters::angleRange, "angleRange", "Angle Range", 0.0, nullptr},
		{&ConeBeamParameters::angleTilt, "angleTilt", "Tilt Angle", 0.0, nullptr},
	}};
}
