// Matrix files of the legacy cone-beam geometry: "P_CV.txt", "P_GL.txt", "IsoMatrices.txt" and
// the tracker INI format. Loads read and check the whole file before the geometry changes, saves
// go through a temporary file, so that a failure never leaves a half-changed geometry or file.
#include "data/ConeBeamGeometry.h"

#include "data/DeviceParameters.h"
#include "data/MatrixTextLine.h"
#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/StringUtils.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <locale>
#include <optional>
#include <sstream>
#include <system_error>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamGeometry";
		using P34 = Eigen::Matrix<double, 3, 4>;
		// Matrix files: a line of 16 numbers at full precision for each of a few hundred thousand
		// frames. Tracker files: a handful of keys. Larger files are neither.
		constexpr std::uint64_t kMaxMatrixFileBytes = std::uint64_t(256) << 20;
		constexpr std::uint64_t kMaxTrackerFileBytes = std::uint64_t(1) << 20;

		void logError(std::string message) { Log::logLazy(Log::Error, kCategory, [&] { return std::move(message); }); }
		void logWarning(const char* message) { Log::logLazy(Log::Warning, kCategory, [message] { return std::string(message); }); }
		void logInfo(std::string message) { Log::logLazy(Log::Info, kCategory, [&] { return std::move(message); }); }

		const char* defaultFileName(ConeBeamGeometry::MatrixSerializationFormat format)
		{
			switch (format)
			{
			case ConeBeamGeometry::OpenCV3x4:
				return "P_CV.txt";
			case ConeBeamGeometry::OpenGL4x4:
				return "P_GL.txt";
			case ConeBeamGeometry::IsoMatrices4x4:
				return "IsoMatrices.txt";
			default:
				return "";
			}
		}

		template <class Matrix>
		void writeLine(std::ostream& out, const Matrix& m)
		{
			writeMatrixLine(out, m);
		}

		/// Every number of a matrix file, grouped into matrices of `count` numbers. A complete last
		/// group counts whether or not white space follows it; an incomplete one is dropped with a
		/// warning. Text that is not a number fails the read.
		std::optional<std::vector<std::vector<double>>> readNumberGroups(std::istream& in, size_t count)
		{
			in.imbue(std::locale::classic());
			std::vector<std::vector<double>> groups;
			std::vector<double> current;
			while (true)
			{
				double value = 0.0;
				if (!(in >> value))
				{
					if (in.eof() && !in.bad())
						break;
					logError("I/O error occurred: " + std::make_error_code(std::io_errc::stream).message());
					return std::nullopt;
				}
				current.push_back(value);
				if (current.size() == count)
				{
					groups.push_back(std::move(current));
					current.clear();
				}
			}
			if (!current.empty())
				Log::logLazy(Log::Warning, kCategory, [&] {
					return "Ignored " + std::to_string(current.size()) + " numbers after the last complete matrix.";
				});
			return groups;
		}

		template <int Rows>
		Eigen::Matrix<double, Rows, 4> toMatrix(const std::vector<double>& values)
		{
			Eigen::Matrix<double, Rows, 4> m;
			for (int r = 0; r < Rows; ++r)
				for (int c = 0; c < 4; ++c)
					m(r, c) = values[size_t(r * 4 + c)];
			return m;
		}

		bool isUsableFileName(const std::string& name)
		{
			return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
		}

		// --- tracker INI files

		/// The numbers of an INI value: a list of strings (a value with commas), each cut at every
		/// double tab, empty pieces skipped. Returns nothing when a piece holds no number.
		std::optional<std::vector<double>> iniNumbers(const QVariant& value)
		{
			std::vector<double> numbers;
			for (const QString& text : value.toStringList())
			{
				for (const QString& piece : text.split(QStringLiteral("\t\t"), Qt::SkipEmptyParts))
				{
					const std::string s = piece.toStdString();
					const char* first = s.data();
					const char* last = s.data() + s.size();
					while (first != last && std::isspace(static_cast<unsigned char>(*first)))
						++first;
					if (first != last && *first == '+')
						++first;
					double v = 0.0;
					const auto result = std::from_chars(first, last, v);
					if (result.ec != std::errc() || !std::isfinite(v))
						return std::nullopt;
					numbers.push_back(v);
				}
			}
			return numbers;
		}

		struct TrackerFrame
		{
			Eigen::Matrix4d cArmToCamera;
			Eigen::Matrix4d cArmToImage;
			Eigen::Vector3d focalPoint = Eigen::Vector3d::Zero();
			double pixelSize = 0.0;
		};

		std::optional<Eigen::Matrix4d> iniMatrix(const QSettings& settings, const char* key)
		{
			const auto numbers = iniNumbers(settings.value(QString::fromLatin1(key)));
			if (!numbers || numbers->size() != 16)
			{
				logError(std::string("The key ") + key + " must hold 16 numbers.");
				return std::nullopt;
			}
			// The numbers run column by column.
			Eigen::Matrix4d m;
			for (int k = 0; k < 16; ++k)
				m(k % 4, k / 4) = (*numbers)[size_t(k)];
			return m;
		}

		std::optional<TrackerFrame> readTrackerFile(const std::string& path)
		{
			// The settings reader opens what it is given: a FIFO would block it, a huge file fill
			// the memory. Only a regular file of a tracker file's size is handed to it.
			InputFile file;
			std::string reason;
			if (!file.open(path, &reason))
			{
				logError("Could not open " + path + ": " + reason);
				return std::nullopt;
			}
			if (file.size() > kMaxTrackerFileBytes)
			{
				logError("Could not open " + path + ": it holds " + std::to_string(file.size()) + " bytes, more than a tracker file may hold");
				return std::nullopt;
			}
			QSettings settings(QString::fromLocal8Bit(path.c_str()), QSettings::IniFormat);
			if (settings.status() != QSettings::NoError || !QFileInfo(settings.fileName()).isFile())
			{
				logError("Could not open " + path);
				return std::nullopt;
			}
			for (const char* key : {"CArmTrackerToCamTrafo", "CArmTrackerToImageTrafo", "PatientTrackerToCamTrafo", "FocalPoint", "SensorPixelSize"})
				if (!settings.contains(QString::fromLatin1(key)))
				{
					logError(std::string("The key ") + key + " is missing in " + path);
					return std::nullopt;
				}
			TrackerFrame frame;
			const auto pixelSize = iniNumbers(settings.value(QStringLiteral("SensorPixelSize")));
			if (!pixelSize || pixelSize->size() != 1 || !(pixelSize->front() > 0.0))
			{
				logError("The key SensorPixelSize must hold one positive number.");
				return std::nullopt;
			}
			frame.pixelSize = pixelSize->front();
			const auto c = iniMatrix(settings, "CArmTrackerToCamTrafo");
			const auto d = iniMatrix(settings, "CArmTrackerToImageTrafo");
			const auto patient = iniMatrix(settings, "PatientTrackerToCamTrafo");
			if (!c || !d || !patient)
				return std::nullopt;
			frame.cArmToCamera = *c;
			frame.cArmToImage = *d;
			const auto focal = iniNumbers(settings.value(QStringLiteral("FocalPoint")));
			if (!focal || focal->size() > 3)
			{
				logError("The key FocalPoint must hold at most three numbers.");
				return std::nullopt;
			}
			for (size_t k = 0; k < focal->size(); ++k)
				frame.focalPoint[Eigen::Index(k)] = (*focal)[k];
			return frame;
		}
	}

	// --- saving

	bool ConeBeamGeometry::saveMatrices(const std::string& folder, int frameCount, int width, int height, const std::string& fileName, MatrixSerializationFormat format) const
	{
		if (format == AllFormats)
		{
			const bool cv = saveMatrices(folder, frameCount, width, height, "", OpenCV3x4);
			const bool gl = saveMatrices(folder, frameCount, width, height, "", OpenGL4x4);
			const bool iso = saveMatrices(folder, frameCount, width, height, "", IsoMatrices4x4);
			return cv && gl && iso;
		}
		if (format != OpenCV3x4 && format != OpenGL4x4 && format != IsoMatrices4x4)
		{
			logError("Matrices cannot be saved in the format " + std::to_string(int(format)) + ".");
			return false;
		}
		const std::string name = fileName.empty() ? defaultFileName(format) : fileName;
		if (!isUsableFileName(name))
		{
			logError("Invalid file name for the matrices: " + name);
			return false;
		}
		if (frameCount < 0)
		{
			logError("Invalid frame count " + std::to_string(frameCount) + ".");
			return false;
		}
		// Checked before anything is created, so that an existing file is left as it was.
		if (format == IsoMatrices4x4 && !frameIsoMatrices.empty() && frameIsoMatrices.size() != size_t(frameCount))
		{
			logError("The number of iso-matrices does not match with the number of frames!");
			return false;
		}

		std::error_code ec;
		std::filesystem::create_directories(folder, ec);
		if (!std::filesystem::is_directory(folder, ec))
		{
			logError("Could not create the folder " + folder + ".");
			return false;
		}

		std::ostringstream text;
		text.imbue(std::locale::classic());
		if (format == IsoMatrices4x4)
		{
			const Eigen::Matrix4d shared = isoMatrix();
			for (int k = 0; k < frameCount; ++k)
				writeLine(text, frameIsoMatrices.empty() ? shared : Eigen::Matrix4d(frameIsoMatrices[size_t(k)] * shared));
		}
		else
			for (int i = 0; i < frameCount; ++i)
			{
				const Eigen::Matrix4d g = matrix(i, frameCount);
				if (format == OpenCV3x4)
					writeLine(text, ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g, width, height));
				else
					writeLine(text, g);
			}

		const std::string path = folder + "/" + name;
		if (!writeFileAtomically(path, text.str()))
		{
			logError("Could not create the file " + path + ".");
			return false;
		}
		if (format == OpenCV3x4)
			logWarning("Per-frame additional motion has been included in the saved OpenCV projection matrices.");
		else if (format == OpenGL4x4)
			logWarning("Per-frame additional motion has been included in the saved OpenGL projection matrices.");
		else
		{
			logWarning("Shared iso-matrix has been included in the saved iso-matrices.");
			logWarning("Per-frame additional motion has \"not\" been included in the saved iso-matrices.");
		}
		logInfo("Saved matrices to " + fileName);
		return true;
	}

	// --- loading

	bool ConeBeamGeometry::applyProjectionFile(std::istream& in, int width, int height, bool openGl)
	{
		const auto groups = readNumberGroups(in, openGl ? 16 : 12);
		if (!groups)
			return false;
		std::vector<P34> cv;
		MatrixList gl;
		for (const auto& values : *groups)
		{
			if (openGl)
			{
				gl.push_back(toMatrix<4>(values));
				cv.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(gl.back(), width, height));
			}
			else
				cv.push_back(toMatrix<3>(values));
		}
		return applyCameras(cv, gl, width, height);
	}

	bool ConeBeamGeometry::setFrameCameras(const std::vector<P34>& cameras, const MatrixList& openGl, int width, int height)
	{
		if (!openGl.empty() && openGl.size() != cameras.size())
		{
			logError("Expected one OpenGL matrix per camera, got " + std::to_string(openGl.size()) + " for " + std::to_string(cameras.size()) + ".");
			return false;
		}
		ConeBeamGeometry changed = *this;
		if (!changed.applyCameras(cameras, openGl, width, height))
			return false;
		*this = std::move(changed);
		return true;
	}

	bool ConeBeamGeometry::applyCameras(const std::vector<P34>& cv, const MatrixList& gl, int width, int height)
	{
		const bool openGl = !gl.empty();
		const int n = int(cv.size());
		if (n < 1)
		{
			logError("Loaded file was empty!");
			return false;
		}
		if (width <= 0 || height <= 0)
		{
			logError("Invalid image size " + std::to_string(width) + " x " + std::to_string(height) + " for projection matrices.");
			return false;
		}
		// The pixel size comes from the detector width: without one the estimate has no scale.
		if (!(detSizeX > 0.0) || !std::isfinite(detSizeX))
		{
			logError("The detector size must be set before projection matrices are loaded (detSizeX is " + std::to_string(detSizeX) + ").");
			return false;
		}

		// The estimate starts from this geometry, so that what it does not measure (the start angle and
		// the volume pose) stays as it is. The cameras alone are the frames' geometry: a short scan
		// (one, two or three shots) or a path off a circle keeps them and its global parameters.
		Vision::DeviceParameters dp;
		static_cast<ConeBeamParameters&>(dp) = *this;
		const Vision::ProjectionMatrixList cameras(cv.begin(), cv.end());
		if (n >= 3 && Vision::extractDeviceParametersFromProjectionMatrices(cameras, width, height, detSizeX / width, dp, nullptr, nullptr, nullptr))
		{
			// The matrices give the trajectory; the detector size and the reconstruction cube stay
			// the geometry's own.
			dp.detSizeX = detSizeX;
			dp.detSizeY = detSizeY;
			dp.reconSize = reconSize;
			static_cast<ConeBeamParameters&>(*this) = dp;
		}
		else
			Log::log(Log::Warning, kCategory, "The " + std::to_string(n) + " loaded matrices give no circular trajectory (that takes three frames or more with camera centres on a circle): " +
				"the frames take the matrices as they are, and the global parameters stay as they were.");

		// Clipping planes from the parameters; kept ones may not bound a usable depth range, and then
		// the fixed planes of a single shot serve.
		double farPlane = sourceDetDistance;
		double nearDistance = nearPlane();
		if (!(nearDistance > 0.0 && farPlane > nearDistance && std::isfinite(farPlane)))
		{
			nearDistance = 10.0;
			farPlane = 10000.0;
		}
		MatrixList projections(static_cast<size_t>(n)), models(static_cast<size_t>(n));
		for (int i = 0; i < n; ++i)
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			Eigen::Matrix4d A, B;
			if (!ProjectiveGeometry::decomposeProjectionMatrix(cv[size_t(i)], K, R, t, true))
			{
				logError("The projection matrix of frame " + std::to_string(i) + " cannot be decomposed.");
				return false;
			}
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, nearDistance, farPlane, A, B, false);
			models[size_t(i)] = B;
			projections[size_t(i)] = openGl ? Eigen::Matrix4d(gl[size_t(i)] * B.inverse()) : A;
			if (!projections[size_t(i)].allFinite() || !B.allFinite())
			{
				logError("The matrices of frame " + std::to_string(i) + " are not finite.");
				return false;
			}
		}

		logWarning("Individual iso-matrices have been cleared because they were already included in the projection matrices.");
		frameIsoMatrices.clear();
		logWarning("The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
		setIsoMatrix(Eigen::Matrix4d::Identity());
		logWarning("Per-frame additional motion has been cleared.");
		framePars.clear();
		useFramePars = false;
		projectionMatrices = std::move(projections);
		modelMatrices = std::move(models);
		return true;
	}

	bool ConeBeamGeometry::applyIsoMatrixFile(std::istream& in)
	{
		const auto groups = readNumberGroups(in, 16);
		if (!groups)
			return false;
		logWarning("The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
		setIsoMatrix(Eigen::Matrix4d::Identity());
		frameIsoMatrices.clear();
		for (const auto& values : *groups)
			frameIsoMatrices.push_back(toMatrix<4>(values));
		logWarning("Per-frame additional motion has \"not\" been updated.");
		return true;
	}

	bool ConeBeamGeometry::applyTrackerFile(const std::string& path, int width, int height)
	{
		if (path.size() <= 4 || !String::endsWith(path, ".dat"))
		{
			logError("Incompatible file name for the ini geometry format: " + path);
			return false;
		}
		logInfo("Loading ini geometry format.");
		if (width <= 0 || height <= 0)
		{
			logError("Invalid image size " + std::to_string(width) + " x " + std::to_string(height) + " for the ini geometry format.");
			return false;
		}
		const auto frame = readTrackerFile(path);
		if (!frame)
			return false;
		const Eigen::FullPivLU<Eigen::Matrix4d> imageFrame(frame->cArmToImage);
		if (!frame->cArmToImage.allFinite() || !imageFrame.isInvertible())
		{
			logError("The matrix CArmTrackerToImageTrafo of " + path + " cannot be inverted.");
			return false;
		}
		// Image frame to camera frame.
		const Eigen::Matrix4d T = frame->cArmToCamera * imageFrame.inverse();
		const auto toCamera = [&T](const Eigen::Vector3d& p) { return Eigen::Vector3d((T * p.homogeneous()).head<3>()); };
		const double hx = width * frame->pixelSize / 2.0, hy = height * frame->pixelSize / 2.0;
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		if (!ProjectiveGeometry::computeProjectionMatrix(toCamera(frame->focalPoint), toCamera({-hx, hy, 0}), toCamera({hx, hy, 0}), toCamera({hx, -hy, 0}),
				toCamera({-hx, -hy, 0}), width, height, K, R, t))
		{
			logError("The tracker file " + path + " does not describe a projection: the focal point must lie off a rectangular detector.");
			return false;
		}
		Eigen::Matrix4d A, B;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10.0, 10000.0, A, B, false);
		const Eigen::Vector3d rotationCentre = toCamera(frame->focalPoint / 2.0);
		if (!A.allFinite() || !B.allFinite() || !rotationCentre.allFinite())
		{
			logError("The tracker file " + path + " gives matrices that are not finite.");
			return false;
		}
		detSizeX = frame->pixelSize * width;
		detSizeY = frame->pixelSize * height;
		projectionMatrices.push_back(A);
		modelMatrices.push_back(B);
		isoMatRotCtr = rotationCentre;
		return true;
	}

	bool ConeBeamGeometry::loadMatrices(const std::string& path, int width, int height, MatrixSerializationFormat format)
	{
		std::string text, reason;
		// The tracker format is read by its own reader, which checks the file first.
		if (format != IniFormat && !readWholeFile(path, text, &reason, {}, kMaxMatrixFileBytes))
		{
			logError("Could not open " + path + ": " + reason);
			return false;
		}
		std::istringstream in(text);
		ConeBeamGeometry loaded = *this;
		bool ok = false;
		switch (format)
		{
		case OpenCV3x4:
		case OpenGL4x4:
			ok = loaded.applyProjectionFile(in, width, height, format == OpenGL4x4);
			break;
		case IsoMatrices4x4:
			ok = loaded.applyIsoMatrixFile(in);
			break;
		case IniFormat:
			ok = loaded.applyTrackerFile(path, width, height);
			break;
		default:
			logError("Matrices cannot be loaded from the format " + std::to_string(int(format)) + ".");
			return false;
		}
		if (!ok)
			return false;
		*this = std::move(loaded);
		logInfo("Loaded matrices from " + path);
		return true;
	}
}
