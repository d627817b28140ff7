#pragma once
// Values that several DICOM geometry rules take the same way from standard attributes.
#include "data/ConeBeamGeometry.h"
#include "host/dicom/DicomElement.h"
#include "host/lib/SharedImage.h"

namespace Kestrion::CT::DicomGeometryValues
{
	/// Source-detector distance, and source-patient distance or else source-isocentre distance,
	/// each only when its element is valid.
	inline void writeDistances(ConeBeamGeometry& g, const Dicom::Element<double>& sourceDetector, const Dicom::Element<double>& sourcePatient,
		const Dicom::Element<double>& sourceIsocenter)
	{
		if (sourceDetector.isValid())
			g.sourceDetDistance = sourceDetector.value();
		if (sourcePatient.isValid())
			g.sourcePatDistance = sourcePatient.value();
		else if (sourceIsocenter.isValid())
			g.sourcePatDistance = sourceIsocenter.value();
	}

	/// Detector size of a frame from a DICOM spacing pair, which gives the row spacing (between
	/// rows, along y) first and the column spacing (along x) second.
	inline void writeDetectorSize(ConeBeamGeometry& g, const SharedImage& frame, const Eigen::Vector2d& rowColumnSpacing)
	{
		g.detSizeX = frame.descriptor().width * rowColumnSpacing[1];
		g.detSizeY = frame.descriptor().height * rowColumnSpacing[0];
	}
}
