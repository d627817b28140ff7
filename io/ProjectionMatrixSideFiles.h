#pragma once
// The geometry of a projection set exported as an image file travels beside it as a 3x4 camera
// file in pixel space, "<name>.P_CV.txt" for "<name>.nrrd", one line per frame with every digit of
// the doubles. Importing the image file again makes a projection set with per-frame geometry of
// those cameras. Exporting an image set that is no projection set removes a camera file left there
// by an earlier export, so that the new file is not read back with a stranger's geometry.
#include "host/lib/ImageSideFiles.h"

namespace Kestrion::CT
{
	class ProjectionMatrixSideFiles : public ImageSideFiles
	{
	public:
		/// "<folder>/<stem>.P_CV.txt" for "<folder>/<stem>.<extension>".
		static std::string cameraFilePath(const std::string& imagePath);

		Result save(const SharedImageSet& set, const std::string& imagePath, std::string* error) override;
		Result load(SharedImageSet& set, const std::string& imagePath, std::string* error) override;
		bool restoresFrameSpacing(const SharedImageSet& set) const override;
		/// For a stack of 2-D frames without projection geometry: that it has none, and the camera
		/// file looked for.
		std::string absent(const SharedImageSet& set, const std::string& imagePath) const override;
	};

	/// Hands a handler to the host's image export and import.
	void addProjectionMatrixSideFiles();
}
