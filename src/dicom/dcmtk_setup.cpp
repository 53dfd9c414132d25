/*
 * Configures the DICOM toolkit once per process by registering its JPEG, JPEG-LS and RLE codecs
 * and sending its error log to a per-thread slot. After setup_dcmtk, take_dcmtk_error returns and
 * clears the first message logged on the calling thread.
 */
#include "dicom/dcmtk_setup.hpp"

#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

namespace qz::dicom {
namespace {

// Per thread, so parses on different threads never see each other's errors.
thread_local std::string first_error;

// Keeps the first error of each thread; the toolkit logs a parse failure
// ("… larger (32768) than remaining bytes (13700) in file …") before it
// returns a bare condition ("Invalid stream").
class CaptureAppender final : public dcmtk::log4cplus::Appender {
public:
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
        // Later messages stay unseen until take_dcmtk_error empties the slot.
        if (first_error.empty()) first_error = event.getMessage().c_str();
    }
};

}  // namespace

void setup_dcmtk() {
    // A local static's initializer runs once, even when threads call concurrently.
    static const bool once = [] {
        OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
        auto root = dcmtk::log4cplus::Logger::getRoot();
        // Removing the appenders already set means logged errors end up only in the capture.
        root.removeAllAppenders();
        root.addAppender(dcmtk::log4cplus::SharedAppenderPtr(new CaptureAppender));
        DJDecoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
        DcmRLEEncoderRegistration::registerCodecs();
        return true;
    }();
    (void)once;
}

// Leaves the slot empty, so the next error logged here is kept afresh.
std::string take_dcmtk_error() { return std::exchange(first_error, {}); }

}  // namespace qz::dicom
